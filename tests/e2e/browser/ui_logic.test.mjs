// The dashboard's DOM-free logic: reading error answers, live frames and calendar answers.

import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {calendarItems, defaultRange, validRange, wallClock} from '../../../src/web/ui/lib/calendar.js';
import {canRetry, describeDetail, plainReason} from '../../../src/web/ui/lib/errors.js';
import {FEED_SOURCES, feedProgress, looksLikeExport} from '../../../src/web/ui/lib/feed.js';
import {inlineSpans, markdownBlocks} from '../../../src/web/ui/lib/markdown.js';
import {uptimeSummary, summaryText} from '../../../src/web/ui/views/health.js';
import {migrateForm} from '../../../src/web/ui/views/restore.js';
import {updateRequest} from '../../../src/web/ui/views/settings.js';
import {isChatFrame, isFailure, isRoutine, nightStep, isSignalFrame, mediaKind, mediaName, personaIdOf, pullProgress,
        readableDetails, safeMediaUrl, summarize} from '../../../src/web/ui/lib/signals.js';

describe('describeDetail', () => {
    const cases = [
        ['a text detail is shown as it is', 'Persona is not active.', 409, 'Persona is not active.'],
        ['a validation list names each field without its location prefix',
         [{loc: ['body', 'name'], msg: 'Field required', type: 'missing'},
          {loc: ['query', 'end'], msg: 'Field required', type: 'missing'}], 422,
         'Please check the form — name: Field required; end: Field required.'],
        ['a validation entry without a location still shows its reason', [{msg: 'bad input'}], 422,
         'Please check the form — bad input.'],
        ['no detail falls back on the status', undefined, 409, 'The persona is not running.'],
        ['an empty text detail falls back on the status', '', 500, 'The daemon ran into an error (500).'],
        ['an object detail is shown as JSON rather than [object Object]', {why: 'x'}, 400, '{"why":"x"}'],
    ];
    for (const [name, detail, status, expected] of cases) {
        test(name, () => assert.equal(describeDetail(detail, status), expected));
    }
});

describe('frames', () => {
    const record = {id: 'p-1', name: 'Mira', thinking: {name: 'm', api_key: '***'}};

    test('chat and signal frames are told apart by type', () => {
        assert.equal(isChatFrame({type: 'chat_image', url: '/x'}), true);
        assert.equal(isChatFrame({type: 'Event', title: 'Said'}), false);
        assert.equal(isSignalFrame({type: 'Tick', title: 'recognize', details: {}}), true);
        assert.equal(isSignalFrame({type: 'chat_message', content: 'hi'}), false);
        assert.equal(isSignalFrame(null), false);
    });

    test('routine signals: the brain\'s beat and record look-ups, not what happened to a persona', () => {
        assert.equal(isRoutine({type: 'Tick', title: 'recognize'}), true);
        assert.equal(isRoutine({type: 'Event', title: 'Personas list'}), true);
        assert.equal(isRoutine({type: 'Event', title: 'No personas found'}), true);
        assert.equal(isRoutine({type: 'Message', title: 'Ollama stream chunk received'}), true);
        assert.equal(isRoutine({type: 'Message', title: 'Web message received'}), false);
        assert.equal(isRoutine({type: 'Event', title: 'Persona created'}), false);
        assert.equal(isRoutine({type: 'BrainFault', title: 'decide'}), false);
        assert.equal(isRoutine({type: 'CapabilityRun', title: 'tools.OS.execute'}), false);
    });

    const personaCases = [
        ['record under persona', {persona: record}, 'p-1'],
        ['bare persona_id', {persona_id: 'p-2', content: 'hi'}, 'p-2'],
        ['the record wins over a persona_id', {persona: record, persona_id: 'other'}, 'p-1'],
        ['a persona that is not a record', {persona: 'p-3'}, null],
        ['no persona at all', {model: 'llama'}, null],
    ];
    for (const [name, details, expected] of personaCases) {
        test(`persona of a signal: ${name}`, () => {
            assert.equal(personaIdOf({type: 'Event', title: 't', details}), expected);
        });
    }

    test('pull progress: a fraction only when the size is known, clamped to one', () => {
        const frame = (details) => ({type: 'Message', title: 'Model pull progress', details});
        assert.deepEqual(pullProgress(frame({model: 'llama3', status: 'pulling manifest'})),
                         {model: 'llama3', status: 'pulling manifest', total: null, completed: null, fraction: null});
        assert.equal(pullProgress(frame({model: 'llama3', status: 'x', total: 200, completed: 50})).fraction, 0.25);
        assert.equal(pullProgress(frame({model: 'llama3', status: 'x', total: 0, completed: 0})).fraction, null);
        assert.equal(pullProgress(frame({model: 'llama3', status: 'x', total: 10, completed: 12})).fraction, 1);
        assert.equal(pullProgress(frame({model: 'llama3'})).status, '');
    });

    test('summaries put the failure reason and error first and stay short', () => {
        const failed = {type: 'Event', title: 'Environment preparation failed',
                        details: {reason: 'connection', error: 'Could not connect', model: {name: 'm'}}};
        assert.equal(summarize(failed), 'reason: connection — Could not connect');
        const long = {type: 'Event', title: 'Said', details: {content: 'word '.repeat(100)}};
        assert.ok(summarize(long).length <= 140);
        assert.ok(summarize(long).endsWith('…'));
        assert.equal(summarize({type: 'Plan', title: 'Checking model', details: {model: {name: 'gpt', provider: 'openai'}}}),
                     'gpt (openai)');
        assert.equal(summarize({type: 'Plan', title: 'Listing personas', details: {}}), '');
    });

    describe('a night\'s growth reads as what happened to it', () => {
        const persona = {id: 'p-1', name: 'Ada'};
        const cases = [
            ['pairs generated', {type: 'Event', title: 'Training pairs generated', details: {persona, pairs: 12}},
             '12 training pairs'],
            ['one pair', {type: 'Event', title: 'Training pairs generated', details: {persona, pairs: 1}},
             '1 training pair'],
            ['training started', {type: 'Plan', title: 'Fine-tuning',
                                  details: {persona, model: 'qwen2.5:7b', source: 'Qwen/Qwen2.5-7B-Instruct', pairs: 3}},
             'qwen2.5:7b — 3 training pairs'],
            ['skipped, with why', {type: 'Event', title: 'Grown',
                                   details: {persona, result: 'Fine-tuning skipped — no GPU detected.'}},
             'Fine-tuning skipped — no GPU detected.'],
            ['finished', {type: 'Event', title: 'Grown', details: {persona, result: 'Grow complete.'}}, 'Grow complete.'],
            ['failed', {type: 'Event', title: 'Grow failed',
                        details: {reason: 'fine_tune', persona, error: 'Fine-tuning failed: the trainer was killed'}},
             'reason: fine_tune — Fine-tuning failed: the trainer was killed'],
        ];
        for (const [name, frame, expected] of cases) {
            test(name, () => assert.equal(summarize(frame), expected));
        }
        test('a failed growth is marked as a failure, a skipped one is not', () => {
            assert.equal(isFailure(cases[5][1]), true);
            assert.equal(isFailure(cases[3][1]), false);
        });
    });
});

describe('details as a person reads them', () => {
    test('nested records become labelled rows, and empty fields are left out', () => {
        const details = {persona: {id: 'p-1', name: 'Mira', thinking: {name: 'm', api_key: '', url: null},
                                   channels: [], eye: null},
                         error: 'timed out', tools: ['a', 'b'], calls: [{x: 1}]};
        assert.deepEqual(readableDetails(details), [
            ['persona › id', 'p-1'], ['persona › name', 'Mira'], ['persona › thinking › name', 'm'],
            ['error', 'timed out'], ['tools', 'a, b'], ['calls', '[{"x":1}]'],
        ]);
    });

    test('nothing to show is no rows', () => {
        assert.deepEqual(readableDetails({api_key: '', channels: []}), []);
        assert.deepEqual(readableDetails(null), []);
    });
});

describe('errors in plain words', () => {
    const reasons = [
        ['a service\'s JSON error message', 'HTTP 500: {"error": "model \'x\' not found"}', 'model \'x\' not found'],
        ['a nested error object', 'HTTP 401: {"error": {"message": "Invalid API key"}}', 'Invalid API key'],
        ['a body that is no JSON', 'HTTP 502: Bad Gateway', 'Bad Gateway'],
        ['an empty body names the status', 'HTTP 503: ', 'the service answered 503'],
        ['a text without a status stays as it is', 'Connection refused', 'Connection refused'],
    ];
    for (const [name, text, expected] of reasons) {
        test(name, () => assert.equal(plainReason(text), expected));
    }

    test('only what could succeed is offered again', () => {
        assert.deepEqual([0, 400, 409, 500, 413, 415, 422].map(canRetry),
                         [true, true, true, true, false, false, false]);
    });
});

describe('markdown', () => {
    const spans = [
        ['plain text stays one span', 'just words', [['text', 'just words']]],
        ['strong, emphasis and code', '**bold**, *it* and `x < y`',
         [['strong', 'bold'], ['text', ', '], ['em', 'it'], ['text', ' and '], ['code', 'x < y']]],
        ['markup is text', '<b>hi</b>', [['text', '<b>hi</b>']]],
        ['a link to a web address', 'see [docs](https://example.org/a)', [['text', 'see '],
                                                                           ['link', 'docs', 'https://example.org/a']]],
        ['a link with another scheme is text', '[x](javascript:alert(1))', [['text', '[x](javascript:alert(1))']]],
        ['underscores inside words are no emphasis', 'snake_case_name', [['text', 'snake_case_name']]],
        ['a lone star is text', '2 * 3 = 6', [['text', '2 * 3 = 6']]],
    ];
    for (const [name, line, expected] of spans) {
        test(name, () => assert.deepEqual(inlineSpans(line), expected));
    }

    test('paragraphs, lists and fenced code become blocks', () => {
        const text = 'Hello\nthere\n\n- one\n- two\n\n1. first\n\n```\n**not bold**\n```\nafter';
        assert.deepEqual(markdownBlocks(text), [
            {kind: 'p', lines: ['Hello', 'there']},
            {kind: 'ul', items: ['one', 'two']},
            {kind: 'ol', items: ['first']},
            {kind: 'code', text: '**not bold**'},
            {kind: 'p', lines: ['after']},
        ]);
    });

    test('headings are blocks of their own, also right after a paragraph line', () => {
        assert.deepEqual(markdownBlocks('# About you\nLikes tea\n## Work ##\n#not a heading'), [
            {kind: 'h', level: 1, text: 'About you'},
            {kind: 'p', lines: ['Likes tea']},
            {kind: 'h', level: 2, text: 'Work'},
            {kind: 'p', lines: ['#not a heading']},
        ]);
    });

    test('an unclosed fence takes the rest as code', () => {
        assert.deepEqual(markdownBlocks('```\nint x;'), [{kind: 'code', text: 'int x;'}]);
    });
});

describe('night steps', () => {
    const about = (id) => ({persona: {id, name: 'Ada'}});
    test('each step of her night is named from the signal that starts it', () => {
        assert.equal(nightStep({type: 'Plan', title: 'Sleeping', details: about('p1')}, 'p1'), 'Settling');
        assert.equal(nightStep({type: 'Tick', title: 'consolidate', details: about('p1')}, 'p1'),
                     'Thinking over the day');
        assert.equal(nightStep({type: 'Plan', title: 'Saving diary', details: about('p1')}, 'p1'), 'Writing her diary');
        assert.equal(nightStep({type: 'Plan', title: 'Fine-tuning', details: about('p1')}, 'p1'), 'Training her model');
    });
    test('other personas, other signals and malformed frames are no step', () => {
        assert.equal(nightStep({type: 'Plan', title: 'Sleeping', details: about('p2')}, 'p1'), null);
        assert.equal(nightStep({type: 'Event', title: 'Sleeping', details: about('p1')}, 'p1'), null);
        assert.equal(nightStep({type: 'Tick', title: 'recognize', details: about('p1')}, 'p1'), null);
        assert.equal(nightStep(null, 'p1'), null);
        assert.equal(nightStep({type: 'Plan', title: 'Sleeping'}, 'p1'), null);
    });
});

describe('media names', () => {
    const cases = [
        ['/home/p/media/voice-20260504-091244.mp3', 'voice-20260504-091244.mp3', 'audio'],
        ['C:\\Users\\p\\media\\drawing-1.PNG', 'drawing-1.PNG', 'image'],
        ['/home/p/media/report.pdf', 'report.pdf', 'file'],
        ['/api/persona/p/media/voice-in.webm', 'voice-in.webm', 'audio'],
    ];
    for (const [source, name, kind] of cases) {
        test(`${source} is served as ${name} (${kind})`, () => {
            assert.equal(mediaName(source), name);
            assert.equal(mediaKind(name), kind);
        });
    }

    test('sources without a usable file name give none', () => {
        for (const source of ['', '/home/p/media/', '/home/p/..', undefined, null, 42]) {
            assert.equal(mediaName(source), null, String(source));
        }
    });
});

describe('media links from frames', () => {
    const cases = [
        ['/api/persona/p/media/voice-1.mp3', '/api/persona/p/media/voice-1.mp3'],
        ['blob:http://127.0.0.1:5000/0f9c', 'blob:http://127.0.0.1:5000/0f9c'],
        ['javascript:alert(1)', null],
        ['https://elsewhere.example/x.png', null],
        ['//elsewhere.example/x.png', null],
        ['/\\elsewhere.example/x.png', null],
        [undefined, null],
    ];
    for (const [url, expected] of cases) {
        test(`${url} → ${expected}`, () => assert.equal(safeMediaUrl(url), expected));
    }
});

describe('calendar', () => {
    test('the default range is the week from the local day, its end excluded', () => {
        assert.deepEqual(defaultRange(new Date(2026, 11, 28, 23, 59)), {start: '2026-12-28', end: '2027-01-04'});
    });

    const ranges = [
        ['two dates in order', '2026-04-17', '2026-04-18', true],
        ['an empty range', '2026-04-17', '2026-04-17', true],
        ['an inverted range', '2026-04-18', '2026-04-17', false],
        ['a missing end', '2026-04-17', '', false],
        ['a date-time', '2026-04-17T09:00', '2026-04-18', false],
    ];
    for (const [name, start, end, expected] of ranges) {
        test(`range check: ${name}`, () => assert.equal(validRange(start, end), expected));
    }

    test('items of both views come as one list ordered by wall-clock time', () => {
        const answer = {
            start: '2026-04-17', end: '2026-04-18',
            history: {
                conversation: [{time: '2026-04-17T00:01:38.564000+02:00', body: 'We talked.'}],
                schedule: [],
                reminder: [{time: '2026-04-17T09:00:00', body: 'Call the marina.'}],
            },
            destiny: {
                schedule: [{time: '2026-04-17T15:30:00', body: 'Sail out.', recurrence: 'weekly'}],
                reminder: [{time: '2026-04-17T00:00:00', body: 'Midnight.', recurrence: null}],
            },
        };
        assert.deepEqual(calendarItems(answer).map((i) => [i.section, i.kind, i.body, i.recurrence]), [
            ['destiny', 'reminder', 'Midnight.', null],
            ['history', 'conversation', 'We talked.', null],
            ['history', 'reminder', 'Call the marina.', null],
            ['destiny', 'schedule', 'Sail out.', 'weekly'],
        ]);
        assert.equal(wallClock('2026-04-17T00:01:38.564000+02:00'), '2026-04-17 00:01');
    });

    test('missing groups and malformed items are left out', () => {
        assert.deepEqual(calendarItems(null), []);
        assert.deepEqual(calendarItems({history: {conversation: 'nope', reminder: [null, {time: 5, body: 'x'}]},
                                        destiny: {schedule: [{time: '2026-04-17T08:00:00'}]}}), []);
    });
});

describe('feeding history', () => {
    const persona = {id: 'p-1', name: 'Mira'};
    const frame = (type, title, about = persona) => ({type, title, details: {persona: about}, time: 1});

    test('progress counts each conversation she thinks over, for her only', () => {
        const frames = [
            frame('Plan', 'Feeding persona'),
            frame('Tick', 'consolidate'),
            frame('Tock', 'consolidate'),
            frame('Tick', 'consolidate', {id: 'p-2', name: 'Other'}),
            frame('Tick', 'recognize'),
            {type: 'chat_message', content: 'hi'},
            frame('Tick', 'consolidate'),
        ];
        let state;
        const steps = frames.map((f) => (state = feedProgress(f, 'p-1', state)).step);
        assert.deepEqual(steps, ['Reading the export', 'Thinking over conversation 1', 'Thinking over conversation 1',
                                 'Thinking over conversation 1', 'Thinking over conversation 1',
                                 'Thinking over conversation 1', 'Thinking over conversation 2']);
        assert.equal(state.conversations, 2);
    });

    test('before any signal the upload is under way', () => {
        assert.deepEqual(feedProgress(null, 'p-1'), {step: 'Uploading the export', conversations: 0});
    });

    test('sources name the daemon\'s formats', () => {
        assert.deepEqual(FEED_SOURCES.map(([value]) => value).sort(), ['chatgpt', 'claude']);
    });

    const files = [
        ['a conversations.json', {name: 'conversations.json', type: ''}, true],
        ['a JSON type under any name', {name: 'export', type: 'application/json'}, true],
        ['a zip archive', {name: 'export.zip', type: 'application/zip'}, false],
        ['no file', undefined, false],
    ];
    for (const [name, file, expected] of files) {
        test(`an export is a JSON file: ${name}`, () => assert.equal(looksLikeExport(file), expected));
    }
});

describe('persona settings', () => {
    const local = (model) => ({provider: '', model, url: '', api_key: ''});
    const unchanged = {changed: false, values: local('llama3.2'), remove: false, had: true};
    const cases = [
        ['nothing changed sends nothing',
         {status: {value: 'active', initial: 'active'}, thinking: {changed: false, values: local('llama3.2')},
          organs: {eye: unchanged}},
         {}],
        ['a new status alone',
         {status: {value: 'hibernate', initial: 'active'}, thinking: {changed: false, values: local('x')}, organs: {}},
         {status: 'hibernate'}],
        ['a changed thinking model names only the fields given',
         {status: {value: 'active', initial: 'active'},
          thinking: {changed: true, values: {provider: 'openai', model: 'gpt-4o', url: '', api_key: 'sk-1'}},
          organs: {}},
         {thinking: {model: 'gpt-4o', provider: 'openai', api_key: 'sk-1'}}],
        ['an emptied thinking model is not sent: she needs one',
         {status: {value: 'active', initial: 'active'}, thinking: {changed: true, values: local('')}, organs: {}},
         {}],
        ['an organ ticked for removal is cleared, whatever its fields say',
         {status: {value: 'active', initial: 'active'}, thinking: {changed: false, values: local('x')},
          organs: {ear: {changed: true, values: local('whisper'), remove: true, had: true}}},
         {clear_ear: true}],
        ['an organ she had, emptied, is cleared',
         {status: {value: 'active', initial: 'active'}, thinking: {changed: false, values: local('x')},
          organs: {mouth: {changed: true, values: local(''), remove: false, had: true}}},
         {clear_mouth: true}],
        ['a new organ is sent with its model',
         {status: {value: 'active', initial: 'active'}, thinking: {changed: false, values: local('x')},
          organs: {eye: {changed: true, values: local('llava'), remove: false, had: false}}},
         {eye: {model: 'llava'}}],
    ];
    for (const [name, input, expected] of cases) {
        test(name, () => assert.deepEqual(updateRequest(input), expected));
    }
});

describe('bringing a persona back', () => {
    test('the form carries the diary under its own name, the phrase on one line and only the fields given', () => {
        const diary = new File(['x'], '1718000000000.diary');
        const form = migrateForm({
            diary,
            phrase: '  apple  banana\ncherry ',
            thinking: {provider: '', model: 'llama3.2', url: '', api_key: ''},
            organs: {eye: {provider: '', model: 'llava', url: 'http://127.0.0.1:1', api_key: ''},
                     ear: {provider: 'openai', model: '', url: '', api_key: 'sk-unused'}},
            telegram: ' ',
            discord: 'tok',
        });
        assert.equal(form.get('diary').name, '1718000000000.diary');
        assert.deepEqual([...form.keys()].filter((k) => k !== 'diary'),
                         ['phrase', 'model', 'eye_model', 'eye_url', 'discord_token']);
        assert.equal(form.get('phrase'), 'apple banana cherry');
        assert.equal(form.get('eye_url'), 'http://127.0.0.1:1');
    });
});

describe('uptime', () => {
    const cell = (at, tick, fault = false, providers = []) => ({at, tick, fault, providers, signals: []});
    test('the summary counts checks and faulty minutes and names the failing providers once', () => {
        const grid = {rows: [{cells: [cell('2026-12-16T10:05:00+00:00', true, true, ['openai']),
                                      cell('2026-12-16T10:04:00+00:00', false),
                                      cell('2026-12-16T10:03:00+00:00', true)]},
                             {cells: [cell('2026-12-16T09:05:00+00:00', true, true, ['anthropic', 'openai'])]}]};
        const summary = uptimeSummary(grid);
        assert.deepEqual(summary, {checks: 3, faults: 2, providers: ['anthropic', 'openai'],
                                   latest: '2026-12-16T10:05:00+00:00'});
        assert.equal(summaryText(summary),
                     '3 health checks in the last 24 hours, 2 with faults (anthropic, openai); the latest at 10:05.');
    });

    test('an empty log says why nothing is shown', () => {
        assert.match(summaryText(uptimeSummary({rows: []})), /^No health check in the last 24 hours/);
    });
});
