// A new person's first minutes with the dashboard, against the real daemon: the name field and its limit, focus
// that stays where the person acts, a chat that follows its end (late images included) and offers the way down
// when scrolled up, voice notes that survive a reload, an offline banner that clears by itself, a phone layout
// that never scrolls sideways, and axe-core finding nothing serious or critical in any view, in both colour schemes
// at both sizes. Screenshots of every view go to ORVANTA_TEST_OUTPUT (or a temp dir).

import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import path from 'node:path';
import {after, afterEach, before, describe, test} from 'node:test';
import {fileURLToPath} from 'node:url';

import {callApi, checkAccessibility, explainFailure, launchBrowser, outputDir} from './support.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ICON = readFileSync(path.resolve(HERE, '../../../assets/orvanta-icon.png'));
const base = process.env.ORVANTA_DASHBOARD_URL?.replace(/\/+$/, '');
const MODEL = process.env.ORVANTA_TEST_MODEL ?? 'mistral';
// What the persona answers to a voice note when her ear cannot listen (the test engine's models cannot).
const CANNOT_LISTEN = /can't listen to audio with my current ear/;

let browser = null;
let page = null;
let outDir = '';

const focusedId = () => page.evaluate(() => document.activeElement?.id ?? '');
const focusedAction = () => page.evaluate(() => document.activeElement?.dataset?.action ?? '');
// How far the chat is from showing its last pixel.
const distanceFromBottom = () => page.locator('.chat-scroll').evaluate(
    (el) => el.scrollHeight - el.scrollTop - el.clientHeight);

// The chat keeps its end in view as its layout settles (the page head fills in, a picture loads): the scroll
// follows at the browser's next rendering step, so the end is waited for, not sampled at one instant.
async function assertAtTheEnd() {
    try {
        await page.waitForFunction(() => {
            const el = document.querySelector('.chat-scroll');
            return el.scrollHeight - el.scrollTop - el.clientHeight <= 2;
        }, null, {timeout: 2000});
    } catch {
        assert.fail(`the chat stops ${await distanceFromBottom()} px short of its end`);
    }
}

async function conversation(id) {
    return (await callApi(base, 'GET', `/api/persona/${id}/conversation`))?.messages ?? [];
}

async function waitFor(check, what, timeout = 60000) {
    const end = Date.now() + timeout;
    while (Date.now() < end) {
        if (await check()) {
            return;
        }
        await new Promise((resolve) => setTimeout(resolve, 200));
    }
    assert.fail(`timed out waiting for ${what}`);
}

async function expectAccessible(name) {
    assert.deepEqual(await checkAccessibility(page, name, outDir), [], `axe found problems in the ${name} view`);
}

describe('the first minutes', {skip: base ? false : 'needs the real daemon (with_daemon.sh)'}, () => {
    let personaId = '';

    before(async () => {
        outDir = outputDir();
        browser = await launchBrowser({viewport: {width: 1280, height: 900}});
        page = browser.page;
        console.log(`dashboard: ${base}; screenshots: ${outDir}`);
        // The persona most tests talk to; creating one through the form is a test of its own.
        const created = await callApi(base, 'POST', '/api/persona/create', {name: 'Mira', thinking_model: MODEL});
        personaId = created.persona.id;
    });

    afterEach(async (t) => {
        if (!t.passed) {
            await explainFailure(page, base, outDir, t.name);
        }
    });

    after(async () => {
        await browser?.close();
    });

    test('the name counts against the daemon\'s limit; a blank name and a failed creation keep the focus', async () => {
        await page.goto(`${base}/new`);
        await page.locator('#live-state[data-state="open"]').waitFor();
        const name = page.getByLabel('Name', {exact: true});
        assert.equal(await focusedId(), 'persona-name');
        assert.equal(await name.getAttribute('maxlength'), '80');
        await name.fill('Mira');
        await page.locator('#persona-name-count', {hasText: '4 of 80 characters'}).waitFor();

        const creates = [];
        page.on('request', (request) => request.url().endsWith('/api/persona/create') && creates.push(request));
        await name.fill('   ');
        await page.locator('#thinking-model').fill(MODEL);
        await page.getByRole('button', {name: 'Create persona'}).click();
        assert.equal(await name.evaluate((el) => el.validationMessage), 'A persona needs a name.');
        assert.equal(await focusedId(), 'persona-name');
        assert.equal(creates.length, 0, 'a blank name must not reach the daemon');

        // A provider that cannot be reached: the daemon's reason is shown and holds the focus.
        await name.fill('Nova');
        await page.locator('#thinking-provider').selectOption('openai');
        assert.equal(await page.locator('#thinking-api_key').evaluate((el) => el.required), true);
        await page.locator('#thinking-model').fill('gpt-4o');
        await page.locator('#thinking-url').fill('http://127.0.0.1:9');
        await page.locator('#thinking-api_key').fill('not-a-key');
        await page.getByRole('button', {name: 'Create persona'}).click();
        await page.locator('#create-error:not(:empty)').waitFor({timeout: 60000});
        assert.equal(await focusedId(), 'create-error');
        assert.equal(creates.length, 1);
    });

    test('the create form and the recovery phrase pass axe; the chat opens with the focus in the message box',
         async () => {
        await page.goto(`${base}/new`);
        await page.locator('details').evaluateAll((all) => all.forEach((d) => { d.open = true; }));
        await expectAccessible('create');

        await page.goto(`${base}/new`);
        await page.getByLabel('Name', {exact: true}).fill('Ines');
        await page.locator('#thinking-model').fill(MODEL);
        await page.getByRole('button', {name: 'Create persona'}).click();
        await page.locator('#recovery-phrase li').first().waitFor({timeout: 120000});
        await expectAccessible('phrase');
        await page.getByLabel(/I have written down all 24 words/).check();
        await page.locator('#phrase-continue').click();
        await page.waitForURL(/\/persona\/[0-9a-f-]{36}$/);
        await page.getByRole('heading', {name: 'Ines'}).waitFor();
        assert.equal(await focusedId(), 'chat-input');
    });

    test('after a reload the chat ends at its last message, though an image near the end loads late', async () => {
        await page.goto(`${base}/persona/${personaId}`);
        for (let i = 1; i <= 10; i++) {
            await callApi(base, 'POST', `/api/persona/${personaId}/read`, {message: `Line ${i} of the story`});
        }
        const form = new FormData();
        form.append('file', new Blob([ICON], {type: 'image/png'}), 'sketch.png');
        form.append('caption', 'A sketch near the end');
        await callApi(base, 'POST', `/api/persona/${personaId}/attach`, form);
        await callApi(base, 'POST', `/api/persona/${personaId}/read`, {message: 'The last line'});
        await waitFor(async () => (await conversation(personaId)).at(-1)?.role === 'persona',
                      'her answer after the last line', 120000);

        // The image arrives only after the history is on screen.
        await page.route('**/api/persona/*/media/*.png', async (route) => {
            await new Promise((resolve) => setTimeout(resolve, 800));
            await route.continue();
        });
        try {
            await page.reload();
            await page.locator('.bubble-person img').waitFor();
            await page.waitForFunction(() => [...document.querySelectorAll('.bubble-person img')]
                .every((img) => img.complete && img.naturalWidth > 0));
            await assertAtTheEnd();
        } finally {
            await page.unroute('**/api/persona/*/media/*.png');
        }
        await expectAccessible('chat');
    });

    test('scrolled up, a new answer leaves the view where it is and offers the way down', async () => {
        const scroller = page.locator('.chat-scroll');
        await scroller.evaluate((el) => { el.scrollTop = 0; });
        const answers = await page.locator('.bubble-persona').count();
        // Sent from elsewhere (another tab); her answer reaches this page on its socket.
        await callApi(base, 'POST', `/api/persona/${personaId}/read`, {message: 'Are you still there?'});
        await page.locator('.bubble-persona').nth(answers).waitFor({state: 'attached', timeout: 120000});
        const more = page.getByRole('button', {name: 'New messages ↓'});
        await more.waitFor();
        assert.equal(await scroller.evaluate((el) => el.scrollTop), 0);
        await more.click();
        await more.waitFor({state: 'hidden'});
        await assertAtTheEnd();
        assert.equal(await focusedId(), 'chat-input');
    });

    test('a long history opens at its end, and earlier messages come in above without moving the view', async () => {
        const entries = Array.from({length: 250}, (_, i) => ({
            role: i % 2 ? 'persona' : 'person', content: `Old message ${i}`, channel: {type: 'web', name: ''},
            time: '2026-12-01T10:00:00+00:00'}));
        await page.route('**/api/persona/*/conversation', (route) => route.fulfill({
            status: 200, contentType: 'application/json', body: JSON.stringify({messages: entries})}));
        try {
            await page.reload();
            await page.locator('.chat-scroll[aria-busy="false"]').waitFor();
            assert.equal(await page.locator('.messages .bubble').count(), 100);
            await assertAtTheEnd();
            const earlier = page.getByRole('button', {name: 'Show earlier messages (150)'});
            const first = page.locator('.bubble-person', {hasText: 'Old message 150'});
            await page.locator('.chat-scroll').evaluate((el) => { el.scrollTop = 0; });
            const before = await first.evaluate((el) => el.getBoundingClientRect().top);
            await earlier.click();
            assert.equal(await page.locator('.messages .bubble').count(), 200);
            const moved = await first.evaluate((el) => el.getBoundingClientRect().top) - before;
            assert.ok(Math.abs(moved) < 1, `the message read moved by ${moved} px`);  // scrolling is whole pixels
            await page.getByRole('button', {name: 'Show earlier messages (50)'}).click();
            assert.equal(await page.locator('.messages .bubble').count(), 250);
            assert.equal(await page.locator('.show-earlier').isHidden(), true);
        } finally {
            await page.unroute('**/api/persona/*/conversation');
        }
        await page.reload();
        await page.locator('.chat-scroll[aria-busy="false"]').waitFor();
    });

    test('a voice note and her answer to it come back after a reload; a recording can be discarded', async () => {
        await page.getByRole('button', {name: 'Record a voice message'}).click();
        await page.locator('.recording', {hasText: 'Recording'}).waitFor();
        await page.waitForTimeout(700);
        await page.getByRole('button', {name: 'Stop and send the voice message'}).click();
        await page.locator('.bubble-person audio').last().waitFor();
        await page.locator('.bubble-persona', {hasText: CANNOT_LISTEN}).waitFor({timeout: 60000});

        await page.reload();
        const voice = page.locator('.bubble-person audio[src*="/media/"]');
        await voice.first().waitFor();
        await page.waitForFunction(() => [...document.querySelectorAll('.bubble-person audio')]
            .some((a) => a.readyState >= 1 && a.duration > 0.3));
        await page.locator('.bubble-persona', {hasText: CANNOT_LISTEN}).waitFor();

        // Discarding: nothing is sent, and the focus goes back to the microphone.
        const sent = await page.locator('.bubble-person').count();
        await page.getByRole('button', {name: 'Record a voice message'}).click();
        await page.getByRole('button', {name: 'Discard'}).click();
        await page.locator('.recording').waitFor({state: 'hidden'});
        assert.equal(await focusedId(), 'chat-mic');
        await page.waitForTimeout(300);
        assert.equal(await page.locator('.bubble-person').count(), sent);
    });

    test('attached files keep the names they were sent with after a reload, shown as text', async () => {
        await page.goto(`${base}/persona/${personaId}`);
        await page.locator('.chat-scroll[aria-busy="false"]').waitFor();
        const files = [{name: 'notes.txt', caption: 'My notes'},
                       {name: '<img src=x onerror=window.injected=1>.md', caption: 'The plan'}];
        for (const {name, caption} of files) {
            await page.locator('#chat-file').setInputFiles({name, mimeType: 'text/plain', buffer: Buffer.from('Milk.')});
            await page.getByLabel('Message', {exact: true}).fill(caption);
            await page.getByRole('button', {name: 'Send'}).click();
            await page.locator('.bubble-person.is-pending').waitFor({state: 'detached'});
        }

        await page.reload();
        await page.locator('.chat-scroll[aria-busy="false"]').waitFor();
        for (const {name, caption} of files) {
            const link = page.locator('.bubble-person', {hasText: caption}).locator('a.media-file');
            assert.equal((await link.innerText()).trim(), name);
            assert.equal(await link.getAttribute('download'), name);
            // Her copy keeps the name the media directory gives it.
            assert.match(await link.getAttribute('href'), /\/media\/web-\d{8}-\d{6}[^/]*\.(txt|md)$/);
        }
        assert.equal(await page.locator('.messages img[src="x"]').count(), 0);
        assert.equal(await page.evaluate(() => window.injected), undefined);
    });

    test('what another tab sends shows here at once, and what this tab sends shows once', async () => {
        const other = await page.context().newPage();
        try {
            await other.goto(`${base}/persona/${personaId}`);
            await other.locator('.chat-scroll[aria-busy="false"]').waitFor();
            await other.locator('#live-state[data-state="open"]').waitFor();
            const input = page.getByLabel('Message', {exact: true});
            await input.fill('Written in the first tab');
            await input.press('Enter');
            await other.locator('.bubble-person', {hasText: 'Written in the first tab'}).waitFor();
            await page.waitForTimeout(500);  // the "received" signal has come back to this tab too
            assert.equal(await page.locator('.bubble-person', {hasText: 'Written in the first tab'}).count(), 1);
        } finally {
            await other.close();
        }
    });

    test('stop and start keep the focus on the actions', async () => {
        const head = page.locator('.chat-head');
        await head.getByRole('button', {name: 'Stop'}).click();
        await head.getByRole('button', {name: 'Start'}).waitFor();
        await waitFor(async () => await focusedAction() === 'start', 'the focus on Start', 5000);
        await head.getByRole('button', {name: 'Start'}).click();
        await head.getByRole('button', {name: 'Stop'}).waitFor();
        await waitFor(async () => await focusedAction() === 'stop', 'the focus on Stop', 5000);
    });

    test('offline: a banner, states unknown, nothing can be sent; all comes back by itself', async () => {
        // The daemon goes away: its sockets close, new ones are refused, and requests fail, until it is back.
        let down = false;
        const sockets = new Set();
        await page.routeWebSocket(/\/ws\//, (ws) => {
            if (down) {
                ws.close({code: 1011, reason: 'daemon away'});
                return;
            }
            ws.connectToServer();
            sockets.add(ws);
        });
        await page.reload();
        const banner = page.locator('#offline-banner');
        const send = page.getByRole('button', {name: 'Send'});
        await page.locator('.chat-head .running', {hasText: 'Running'}).waitFor();

        down = true;
        await page.route('**/api/**', (route) => route.abort('connectionrefused'));
        try {
            sockets.forEach((ws) => ws.close({code: 1006, reason: 'daemon away'}));
            await banner.waitFor();
            await page.locator('.chat-head .running', {hasText: 'State unknown'}).waitFor();
            assert.equal(await send.isDisabled(), true);
            // Nothing is offered that needs the daemon.
            assert.equal(await page.locator('.chat-head .actions button:enabled').count(), 0);
            await expectAccessible('offline');
        } finally {
            down = false;
            await page.unroute('**/api/**');
        }
        await banner.waitFor({state: 'hidden', timeout: 30000});
        await page.locator('.chat-head .running', {hasText: 'Running'}).waitFor();
        assert.equal(await send.isEnabled(), true);
        await page.unrouteAll({behavior: 'wait'});
    });

    test('the list and the activity feed with a details block open pass axe', async () => {
        // Within the page, so that the feed keeps what it sees from here on.
        await page.getByRole('navigation', {name: 'Main'}).getByRole('link', {name: 'Personas', exact: true}).click();
        await page.locator(`.persona-card[data-persona-id="${personaId}"]`).waitFor();
        await callApi(base, 'POST', `/api/persona/${personaId}/read`, {message: 'Tell me about your day'});
        await callApi(base, 'POST', '/api/persona/create', {name: 'Lumen', thinking_model: MODEL});
        await page.locator('.persona-card', {hasText: 'Lumen'}).waitFor();
        await expectAccessible('list');
        // What a person cares about shows; the pieces of streamed answers and record look-ups wait behind a switch.
        const visibleTitles = await page.locator('#feed-list .feed-item:visible .feed-title').allInnerTexts();
        assert.ok(visibleTitles.includes('Web message received'), visibleTitles.join(', '));
        assert.deepEqual(visibleTitles.filter((t) => /stream chunk|^No personas found$|^Personas list$/.test(t)), []);
        // Details read as labelled rows, without the empty fields of a record.
        const created = page.locator('#feed-list .feed-item', {hasText: 'Persona created'}).first();
        await created.locator('summary').click();
        // The rows are drawn when the block opens; on a busy machine that is after the click returns.
        await created.locator('.feed-details dt').first().waitFor();
        const rows = await created.locator('.feed-details dt').allInnerTexts();
        assert.ok(rows.includes('persona › name'), rows.join(', '));
        const values = await created.locator('.feed-details dd').allInnerTexts();
        assert.equal(values.filter((v) => v.trim() === '').length, 0);
        await page.getByLabel('Routine signals').check();
        await expectAccessible('feed');
    });

    test('on a phone a long name never widens the page, and the top bar stays one row', async () => {
        // One word, as a pasted identifier would be: nothing to break the line at.
        const long = 'Maximiliana'.padEnd(72, 'a');
        assert.equal(long.length, 72);
        const created = await callApi(base, 'POST', '/api/persona/create', {name: long, thinking_model: MODEL});
        const size = page.viewportSize();
        await page.setViewportSize({width: 390, height: 844});
        try {
            for (const route of ['/', `/persona/${created.persona.id}`]) {
                await page.goto(`${base}${route}`);
                await page.getByRole('heading', {name: long}).waitFor();
                const layout = await page.evaluate(() => {
                    const items = [...document.querySelector('.topbar').children]
                        .map((el) => el.getBoundingClientRect());
                    // One row: every item overlaps every other vertically.
                    return {overflow: document.documentElement.scrollWidth - window.innerWidth,
                            oneRow: Math.max(...items.map((r) => r.top)) < Math.min(...items.map((r) => r.bottom))};
                });
                assert.ok(layout.overflow <= 0, `${route}: the page is ${layout.overflow} px wider than the screen`);
                assert.ok(layout.oneRow, `${route}: the top bar wraps`);
            }
        } finally {
            await page.setViewportSize(size);
        }
    });

    test('no script error happened on the way', () => {
        assert.deepEqual(browser.errors.map((e) => e.message), []);
    });
});
