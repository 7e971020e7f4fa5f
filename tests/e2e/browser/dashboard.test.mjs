// Drives the dashboard in Debian's chromium through a person's main journey: create a
// persona, keep her recovery phrase, chat, attach files, speak, stop and start her, delete
// her. Runs against ORVANTA_DASHBOARD_URL when set (a real daemon), otherwise against the
// fake API server beside this file. Screenshots go to ORVANTA_TEST_OUTPUT (or a temp dir).

import assert from 'node:assert/strict';
import {readFileSync, writeFileSync} from 'node:fs';
import path from 'node:path';
import {after, afterEach, before, describe, test} from 'node:test';
import {fileURLToPath} from 'node:url';

import {startFakeApi} from './fake_api.mjs';
import {checkAccessibility, explainFailure, launchBrowser, outputDir} from './support.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ICON = readFileSync(path.resolve(HERE, '../../../assets/orvanta-icon.png'));
const external = process.env.ORVANTA_DASHBOARD_URL?.replace(/\/+$/, '');
// Against a real daemon the models come from the environment (its test doubles decide).
const MODEL = process.env.ORVANTA_TEST_MODEL ?? 'mistral';
const PROVIDER = process.env.ORVANTA_TEST_PROVIDER ?? '';
const fakeOnly = {skip: external ? 'needs the fake API server' : false};
const daemonOnly = {skip: external ? false : 'needs the real daemon'};

let fake = null;
let base = '';
let browser = null;
let page = null;
let outDir = '';

const nav = (name) => page.getByRole('navigation', {name: 'Main'}).getByRole('link', {name, exact: true});

// Controls a screen reader could not name: inputs without a label, buttons without text.
function unnamedControls() {
    return page.evaluate(() => {
        const named = (el) => (el.labels?.length ?? 0) > 0 || el.getAttribute('aria-label') ||
                              el.getAttribute('aria-labelledby') || (el.textContent ?? '').trim() !== '';
        return [...document.querySelectorAll('button, input:not([type=hidden]), select, textarea, a[href]')]
            .filter((el) => !named(el) && !(el.getAttribute('alt') ?? el.querySelector('img[alt]:not([alt=""])')))
            .map((el) => el.outerHTML.slice(0, 120));
    });
}

async function shot(name) {
    await page.screenshot({path: path.join(outDir, `${name}.png`), fullPage: true});
}

before(async () => {
    if (external) {
        base = external;
    } else {
        fake = await startFakeApi({thinkMs: 250});
        base = fake.url;
    }
    outDir = outputDir();
    browser = await launchBrowser();
    page = browser.page;
    console.log(`dashboard: ${base}; screenshots: ${outDir}`);
});

afterEach(async (t) => {
    if (!t.passed && page) {
        await explainFailure(page, base, outDir, t.name);
    }
});

after(async () => {
    await browser?.close();
    await fake?.close();
});

describe('dashboard', () => {
    let personaId = '';
    let phraseWords = [];
    let diaryFile = '';

    test('any path renders the page shell with the build id and a live feed', async () => {
        await page.goto(`${base}/some/deep/path`);
        assert.equal(typeof await page.evaluate(() => window.ORVANTA_BUILD), 'string');
        await page.locator('#live-state[data-state="open"]').waitFor();
        await page.getByRole('heading', {name: 'Personas'}).waitFor();
        await page.goto(`${base}/persona/not-a-persona`);
        await page.getByRole('heading', {name: 'Persona not found'}).waitFor();
        assert.equal(await page.locator('#composer').isHidden(), true);
    });

    test('every control of the list, the create form and the chat has a name', async () => {
        await page.goto(`${base}/new`);
        await page.locator('details').evaluateAll((all) => all.forEach((d) => { d.open = true; }));
        assert.deepEqual(await unnamedControls(), []);
        await page.goto(`${base}/persona/not-a-persona`);
        await page.locator('#chat-input').waitFor({state: 'attached'});
        assert.deepEqual(await unnamedControls(), []);
    });

    test('the create form reports the daemon\'s reason when a model cannot be prepared', fakeOnly, async () => {
        await page.goto(`${base}/new`);
        await page.getByLabel('Name', {exact: true}).fill('Nobody');
        await page.locator('#thinking-provider').selectOption('openai');
        await page.locator('#thinking-model').fill('gpt-4o');
        await page.locator('#thinking-api_key').fill('bad');
        await page.getByRole('button', {name: 'Create persona'}).click();
        await page.locator('#create-error', {hasText: 'Environment preparation failed: Invalid API key'}).waitFor();
        // Nothing the person typed is lost, and the form can be sent again.
        assert.equal(await page.locator('#thinking-model').inputValue(), 'gpt-4o');
        assert.equal(await page.getByRole('button', {name: 'Create persona'}).isEnabled(), true);
    });

    test('creating a persona shows the pull progress, then the phrase, which must be confirmed', async () => {
        await page.goto(`${base}/new`);
        await page.getByLabel('Name', {exact: true}).fill('Mira');
        await page.locator('#thinking-provider').selectOption(PROVIDER);
        if (external && PROVIDER === '') {
            // The model field offers what the daemon's engine has installed.
            await page.locator('#thinking-installed option[value="mistral:latest"]').waitFor({state: 'attached'});
            assert.equal(await page.locator('#thinking-model').getAttribute('list'), 'thinking-installed');
        }
        await page.locator('#thinking-model').fill(MODEL);
        if (process.env.ORVANTA_TEST_API_KEY) {
            await page.locator('#thinking-api_key').fill(process.env.ORVANTA_TEST_API_KEY);
        }
        await page.getByRole('button', {name: 'Create persona'}).click();
        if (!external) {
            await page.locator('.create-progress', {hasText: `Downloading ${MODEL}`}).waitFor();
            await page.locator('.feed-pull', {hasText: `Downloading ${MODEL}`}).waitFor();
        }

        const phrase = page.locator('#recovery-phrase li');
        await phrase.first().waitFor({timeout: 120000});
        assert.equal(await phrase.count(), 24);
        const proceed = page.locator('#phrase-continue');
        assert.equal(await proceed.isDisabled(), true, 'continue must wait for the confirmation');
        await shot('recovery-phrase');

        // Leaving before confirming asks first; staying keeps the words on screen.
        await nav('Personas').click();
        const dialog = page.getByRole('dialog', {name: 'Leave this page?'});
        await dialog.waitFor();
        await dialog.getByRole('button', {name: 'Cancel'}).click();
        assert.equal(await phrase.count(), 24);

        phraseWords = await phrase.allInnerTexts();
        await page.getByLabel(/I have written down all 24 words/).check();
        await proceed.click();
        await page.waitForURL(/\/persona\/[0-9a-f-]{36}$/);
        personaId = new URL(page.url()).pathname.split('/').pop();
        await page.getByRole('heading', {name: 'Mira'}).waitFor();
    });

    test('leaving while a persona is being created asks first, and her phrase is still shown', fakeOnly, async () => {
        await nav('New persona').click();
        await page.getByLabel('Name', {exact: true}).fill('Ines');
        await page.locator('#thinking-model').fill('phi3');  // not in the fake engine: a pull keeps it busy
        await page.getByRole('button', {name: 'Create persona'}).click();
        await page.locator('.create-progress', {hasText: 'Downloading phi3'}).waitFor();
        await nav('Personas').click();
        const dialog = page.getByRole('dialog', {name: 'Leave this page?'});
        await dialog.waitFor();
        assert.match(await dialog.innerText(), /recovery phrase will never be shown/);
        await dialog.getByRole('button', {name: 'Leave'}).click();
        await page.getByRole('heading', {name: 'Personas'}).waitFor();
        await page.locator('#recovery-phrase li').first().waitFor();
        assert.equal(await page.locator('#recovery-phrase li').count(), 24);
        await page.getByLabel(/I have written down all 24 words/).check();
        await page.locator('#phrase-continue').click();
        await page.getByRole('heading', {name: 'Ines'}).waitFor();
        // Back to Mira within the page, so the live feed keeps what it has seen.
        await nav('Personas').click();
        await page.locator(`.persona-card[data-persona-id="${personaId}"]`).getByRole('link', {name: 'Chat'}).click();
        await page.getByRole('heading', {name: 'Mira'}).waitFor();
    });

    test('chat: the message goes out, typing shows, and the reply arrives as a bubble', async () => {
        const persona = page.locator('.bubble-persona');
        if (!external) {
            // Her greeting was written before the chat opened: it comes from the conversation log.
            await persona.filter({hasText: 'I just came alive'}).waitFor();
        }
        const before = await persona.count();
        const input = page.getByLabel('Message', {exact: true});
        await input.fill('Hello there, I am Sam');
        await input.press('Enter');
        await page.locator('.bubble-person', {hasText: 'Hello there, I am Sam'}).waitFor();
        assert.equal(await input.inputValue(), '');
        await page.locator('#typing').waitFor({state: 'visible'});
        await persona.nth(before).waitFor({timeout: 120000});
        if (!external) {
            await persona.filter({hasText: 'I heard you: “Hello there, I am Sam”'}).waitFor();
        }
        await page.locator('#typing').waitFor({state: 'hidden'});
        assert.equal(await page.locator('.bubble.is-failed').count(), 0);
    });

    test('markup in a message is shown as text, on both sides of the chat', async () => {
        const markup = '<img src=x onerror="window.injected=1"><b>bold</b>';
        const input = page.getByLabel('Message', {exact: true});
        await input.fill(markup);
        await input.press('Enter');
        const mine = page.locator('.bubble-person', {hasText: markup});
        await mine.waitFor();
        if (!external) {
            await page.locator('.bubble-persona', {hasText: markup}).waitFor();
        }
        assert.equal(await page.locator('.messages b').count(), 0);
        assert.equal(await page.locator('.messages img[src="x"]').count(), 0);
        assert.equal(await page.evaluate(() => window.injected), undefined);
    });

    test('an attached image shows inline, and so does the image she sends back', async () => {
        await page.locator('#chat-file').setInputFiles({name: 'sketch.png', mimeType: 'image/png', buffer: ICON});
        await page.locator('.pending-file', {hasText: 'sketch.png'}).waitFor();
        await page.getByLabel('Message', {exact: true}).fill('A sketch for you');
        await page.getByRole('button', {name: 'Send'}).click();
        const mine = page.locator('.bubble-person', {hasText: 'A sketch for you'});
        await mine.locator('img').waitFor();
        await page.waitForFunction(() => [...document.querySelectorAll('.bubble-person img')]
            .some((img) => img.complete && img.naturalWidth > 0));
        await page.locator('.bubble-person.is-pending').waitFor({state: 'detached'});
        if (!external) {
            const theirs = page.locator('.bubble-persona img[src^="/api/persona/"]');
            await theirs.waitFor();
            await page.waitForFunction(() => [...document.querySelectorAll('.bubble-persona img')]
                .some((img) => img.complete && img.naturalWidth === 256));
            assert.equal(await theirs.getAttribute('alt'), 'your picture, framed');
        }
        await shot('chat-light');
        assert.deepEqual(await unnamedControls(), []);
    });

    test('a file the persona cannot perceive is marked undelivered with the daemon\'s reason', async () => {
        await page.locator('#chat-file').setInputFiles({name: 'notes.docx', mimeType: 'application/octet-stream',
                                                        buffer: Buffer.from('not really a document')});
        await page.getByRole('button', {name: 'Send'}).click();
        const failed = page.locator('.bubble.is-failed');
        await failed.waitFor();
        assert.match(await failed.innerText(), /No perception capability for \.docx\. Accepted: \.aac, .*\.webp\./);
        // Sending it again would be refused again: nothing offers that.
        assert.equal(await failed.getByRole('button', {name: 'Try again'}).count(), 0);
    });

    test('a voice message is recorded, sent to the hear route, and her voice note plays inline', async () => {
        const mic = page.getByRole('button', {name: 'Record a voice message'});
        await mic.click();
        await page.locator('.recording', {hasText: 'Recording'}).waitFor();
        assert.equal(await page.locator('#chat-mic').getAttribute('aria-pressed'), 'true');
        await page.waitForTimeout(600);
        await page.getByRole('button', {name: 'Stop and send the voice message'}).click();
        await page.locator('.bubble-person audio').waitFor();
        await page.locator('.bubble-person.is-pending').waitFor({state: 'detached'});
        assert.equal(await page.locator('.bubble-person.is-failed audio').count(), 0);
        if (!external) {
            const voice = page.locator('.bubble-persona audio[src*="/media/voice-"]');
            await voice.waitFor();
            await page.waitForFunction(() => [...document.querySelectorAll('.bubble-persona audio')]
                .some((a) => a.readyState >= 1 && a.duration > 0.3));
        }
    });

    test('a stopped persona cannot read; starting her again brings her chat back', async () => {
        await page.locator('.chat-head').getByRole('button', {name: 'Stop'}).click();
        const banner = page.locator('.banner', {hasText: 'Mira is not running'});
        await banner.waitFor();
        const input = page.getByLabel('Message', {exact: true});
        await input.fill('Are you there?');
        await input.press('Enter');
        await page.locator('.bubble.is-failed', {hasText: 'Persona is not active.'}).waitFor();

        await banner.getByRole('button', {name: 'Start her'}).click();
        await banner.waitFor({state: 'hidden'});
        const persona = page.locator('.bubble-persona');
        const before = await persona.count();
        await page.locator('.bubble.is-failed', {hasText: 'Are you there?'}).getByRole('button', {name: 'Try again'})
            .click();
        await page.locator('.bubble-person:not(.is-failed)', {hasText: 'Are you there?'}).waitFor();
        // The chat socket was opened again after the start, so her answer reaches the page.
        await persona.nth(before).waitFor({timeout: 120000});
    });

    test('the activity feed shows the persona\'s signals as they happen', async () => {
        const feed = page.locator('#feed-list');
        await feed.locator('.feed-item', {hasText: 'Web message received'}).first().waitFor();
        if (!external) {
            await page.getByLabel('Only this persona').uncheck();
            await feed.locator('.feed-item', {hasText: 'Persona created'}).first().waitFor();
            // Thinking steps and the dashboard's own look-ups stay hidden until asked for.
            const routine = feed.locator('.feed-item:visible', {hasText: /Tick|Listing personas/});
            assert.equal(await routine.count(), 0);
            await page.getByLabel('Routine signals').check();
            assert.ok(await feed.locator('.feed-item:visible .badge-Tick').count() > 0);
            assert.ok(await feed.locator('.feed-item:visible', {hasText: 'Listing personas'}).count() > 0);
        }
    });

    test('the dark scheme follows the system, and the person can pick one', async () => {
        const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
        await page.emulateMedia({colorScheme: 'light'});
        const light = await background();
        await page.emulateMedia({colorScheme: 'dark'});
        const dark = await background();
        assert.notEqual(light, dark);
        await shot('chat-dark');
        // system -> light: the choice wins over the system's dark and survives a reload.
        await page.getByRole('button', {name: /Colour scheme: system/}).click();
        assert.equal(await background(), light);
        await page.reload();
        await page.locator('#live-state[data-state="open"]').waitFor();
        assert.equal(await background(), light);
        await page.evaluate(() => localStorage.removeItem('orvanta-theme'));
        await page.emulateMedia({colorScheme: 'light'});
    });

    test('on a phone-sized screen the chat fits: nothing overflows sideways, the composer is in view', async () => {
        const size = page.viewportSize();
        await page.setViewportSize({width: 390, height: 760});
        try {
            await page.locator('#composer').waitFor();
            const layout = await page.evaluate(() => {
                const box = document.getElementById('composer').getBoundingClientRect();
                const top = document.querySelector('.topbar').getBoundingClientRect();
                return {overflow: document.documentElement.scrollWidth - window.innerWidth, bottom: box.bottom,
                        right: box.right, height: window.innerHeight, topbar: top.height};
            });
            assert.ok(layout.overflow <= 0, `page is ${layout.overflow}px wider than the screen`);
            assert.ok(layout.right <= 390);
            assert.ok(layout.bottom <= layout.height, `composer ends at ${layout.bottom} of ${layout.height}`);
            assert.ok(layout.topbar < 70, `the top bar takes ${layout.topbar}px`);
            await shot('chat-narrow');
        } finally {
            await page.setViewportSize(size);
        }
    });

    test('feeding her a history: a file that is no export is explained, a ChatGPT export is taken in', async () => {
        await page.goto(`${base}/`);
        const card = page.locator(`.persona-card[data-persona-id="${personaId}"]`);
        await card.getByRole('button', {name: 'Feed history'}).click();
        const dialog = page.getByRole('dialog', {name: 'Feed Mira a chat history'});
        await dialog.waitFor();
        assert.deepEqual(await unnamedControls(), []);
        const file = dialog.getByLabel('Export file');
        await file.setInputFiles({name: 'conversations.json', mimeType: 'application/json',
                                  buffer: Buffer.from('Dear diary, not an export')});
        await dialog.getByRole('button', {name: 'Feed', exact: true}).click();
        await dialog.locator('#feed-error', {hasText: 'Could not parse the external data. Please check the file format.'})
            .waitFor();
        await shot('feed-dialog');

        const exported = [{title: 'Boats', mapping: {
            a: {message: {author: {role: 'user'}, content: {parts: ['I restore old sailing boats']}}},
            b: {message: {author: {role: 'assistant'}, content: {parts: ['What a craft!']}}},
        }}];
        await dialog.getByLabel('Exported from').selectOption('chatgpt');
        await file.setInputFiles({name: 'conversations.json', mimeType: 'application/json',
                                  buffer: Buffer.from(JSON.stringify(exported))});
        await dialog.getByRole('button', {name: 'Feed', exact: true}).click();
        await page.locator('.toast', {hasText: 'Mira has taken in the history.'}).waitFor();
        await dialog.waitFor({state: 'detached'});
    });

    test('sleep now: her night shows its steps, she wakes to a new morning, and the day is filed in her calendar',
         daemonOnly, async () => {
        await page.goto(`${base}/persona/${personaId}`);
        const sleep = page.locator('.chat-head').getByRole('button', {name: 'Sleep now'});
        await sleep.waitFor();
        const started = Date.now();
        await sleep.click();
        // The button names each step of the night as its signal arrives, then the toast says she is awake.
        await page.locator('.chat-head button[data-action="sleep"]', {hasText: /…$/}).waitFor();
        await page.locator('.toast', {hasText: 'Mira slept and woke to a new morning.'}).waitFor({timeout: 180000});
        console.log(`sleep now: the night took ${((Date.now() - started) / 1000).toFixed(1)} s`);
        // Her night's growth shows in the activity feed with how it ended: she has no traits to learn from yet.
        await page.locator('#feed-list .feed-item', {hasText: 'Grown'}).filter({hasText: 'No traits to grow from.'})
            .first().waitFor();

        // Her day's conversation is filed into history: the calendar shows it as past, and her chat starts afresh.
        await page.goto(`${base}/persona/${personaId}/calendar`);
        await page.getByRole('button', {name: 'Show'}).click();
        const entries = page.getByRole('list', {name: 'Calendar entries'}).getByRole('listitem');
        await entries.first().waitFor();
        assert.match(await entries.first().innerText(), /Past[\s\S]*conversation/i);
        await page.goto(`${base}/persona/${personaId}`);
        await page.locator('#chat-input').waitFor();
        assert.equal(await page.locator('.chat-scroll .bubble-person').count(), 0);
    });

    test('her diary downloads as {id}.diary; a persona without one explains why', async () => {
        await page.goto(`${base}/`);
        const card = page.locator(`.persona-card[data-persona-id="${personaId}"]`);
        const [download] = await Promise.all([
            page.waitForEvent('download'),
            card.getByRole('button', {name: 'Download diary'}).click(),
        ]);
        assert.equal(download.suggestedFilename(), `${personaId}.diary`);
        // The saved file is the encrypted diary (a Fernet token), never a page the server fell back to.
        const saved = readFileSync(await download.path(), 'utf8');
        assert.match(saved, /^gAAAAA[A-Za-z0-9_=-]+$/);
        diaryFile = path.join(outDir, download.suggestedFilename());
        await download.saveAs(diaryFile);
        if (!external) {
            fake.personas.get(personaId).diary = null;
            await card.getByRole('button', {name: 'Download diary'}).click();
            await page.locator('.toast-error', {hasText: 'No diary file yet — wait until the persona'}).waitFor();
            await page.locator('.toast-error').getByRole('button', {name: 'Dismiss'}).click();
        }
    });

    test('channels: the page names every control, and the daemon\'s refusals of a token and a code are shown',
         daemonOnly, async () => {
        await page.goto(`${base}/`);
        await page.locator(`.persona-card[data-persona-id="${personaId}"]`).getByRole('link', {name: 'Channels'})
            .click();
        await page.getByRole('heading', {name: 'Mira\'s channels'}).waitFor();
        await page.getByText('No chat channels yet').waitFor();
        assert.deepEqual(await unnamedControls(), []);

        // The daemon's Bot API address refuses connections here, so the token cannot be checked.
        await page.locator('#channel-token').fill('1:not-a-real-token');
        await page.getByRole('button', {name: 'Add channel'}).click();
        await page.locator('.toast-error', {hasText: 'telegram validation failed'}).waitFor();
        await page.locator('.toast-error').getByRole('button', {name: 'Dismiss'}).click();

        await page.locator('#pair-code').fill('ABC123');
        await page.getByRole('button', {name: 'Pair', exact: true}).click();
        await page.locator('.toast-error', {hasText: 'Pairing code is invalid or has expired.'}).waitFor();
        await page.locator('.toast-error').getByRole('button', {name: 'Dismiss'}).click();
        await page.getByText('No chat channels yet').waitFor();
        await page.goto(`${base}/`);
    });

    const openPage = async (label) => {
        await page.goto(`${base}/`);
        await page.locator(`.persona-card[data-persona-id="${personaId}"]`)
            .getByRole('navigation', {name: 'Mira\'s pages'}).getByRole('link', {name: label}).click();
        await page.getByRole('heading', {name: `Mira's ${label.toLowerCase()}`}).waitFor();
    };

    test('knowledge: her files are shown from their Markdown as text, and her procedures are listed', daemonOnly,
         async () => {
        // What she wrote about her person, with markup that must stay text.
        const home = path.join(process.env.ORVANTA_HOME, 'personas', personaId, 'home');
        writeFileSync(path.join(home, 'person.md'),
                      '# Person\n**Likes** sailing <img src=x onerror="window.pwned=1">\n\n- early riser\n');
        await openPage('Knowledge');
        const about = page.getByRole('region', {name: 'About you'});
        await about.waitFor();
        assert.equal(await about.locator('strong').innerText(), 'Likes');
        assert.match(await about.innerText(), /<img src=x onerror="window.pwned=1">/);
        assert.equal(await about.locator('img').count(), 0);
        assert.equal(await about.getByRole('listitem').innerText(), 'early riser');
        const procedures = page.getByRole('list', {name: 'Procedures she follows'}).getByRole('listitem');
        assert.ok(await procedures.count() > 0, 'her built-in procedures are listed');
        await procedures.first().locator('summary').click();
        assert.notEqual((await procedures.first().locator('.procedure-body').innerText()).trim(), '');
        assert.deepEqual(await unnamedControls(), []);
        assert.deepEqual(await checkAccessibility(page, 'knowledge', outDir), []);
    });

    test('health: her status and the last 24 hours as a grid of minutes', daemonOnly, async () => {
        await openPage('Health');
        const grid = page.getByRole('img', {name: /health check/});
        await grid.waitFor();
        assert.equal(await grid.locator('rect').count(), 24 * 60);
        assert.match(await page.locator('#uptime-summary').innerText(),
                     /^(No health check in the last 24 hours|\d+ health checks? in the last 24 hours)/);
        assert.match(await page.getByRole('region', {name: 'State'}).innerText(), /Status\s+active/);
        assert.deepEqual(await checkAccessibility(page, 'health', outDir), []);
    });

    test('settings: hibernating stops serving her, active brings her back; a bad model is refused', daemonOnly,
         async () => {
        await openPage('Settings');
        assert.deepEqual(await unnamedControls(), []);
        assert.deepEqual(await checkAccessibility(page, 'settings', outDir), []);
        const save = page.getByRole('button', {name: 'Save settings'});
        await save.click();
        await page.locator('#settings-error', {hasText: 'Nothing changed.'}).waitFor();

        // An engine that cannot be reached is refused with the daemon's reason, and nothing is saved.
        await page.getByText('Organs', {exact: true}).click();
        await page.locator('details[data-organ="eye"] summary').click();
        await page.locator('#eye-model').fill('llava');
        await page.locator('#eye-url').fill('http://127.0.0.1:9');
        await save.click();
        await page.locator('#settings-error:not(:empty)').waitFor({timeout: 30000});
        assert.match(await page.locator('#settings-error').innerText(), /connect|reach|refused/i);
        await page.locator('#eye-model').fill('');
        await page.locator('#eye-url').fill('');

        await page.locator('#settings-status').selectOption('hibernate');
        await save.click();
        await page.waitForURL(/\/persona\/[0-9a-f-]{36}$/);
        await page.goto(`${base}/`);
        const card = page.locator(`.persona-card[data-persona-id="${personaId}"]`);
        await card.locator('.running', {hasText: 'Stopped'}).waitFor();
        assert.match(await card.innerText(), /hibernate/i);

        await openPage('Settings');
        await page.locator('#settings-status').selectOption('active');
        await save.click();
        await page.waitForURL(/\/persona\/[0-9a-f-]{36}$/);
        await page.goto(`${base}/`);
        await card.locator('.running', {hasText: 'Running'}).waitFor();
    });

    test('her calendar lists history and destiny in time order and refuses an inverted range', fakeOnly, async () => {
        await page.goto(`${base}/`);
        await page.locator(`.persona-card[data-persona-id="${personaId}"]`).getByRole('link', {name: 'Calendar'})
            .click();
        await page.getByRole('heading', {name: 'Mira\'s calendar'}).waitFor();
        const items = page.getByRole('list', {name: 'Calendar entries'}).getByRole('listitem');
        await items.nth(1).waitFor();
        assert.match(await items.nth(0).innerText(), /00:01[\s\S]*Past[\s\S]*conversation[\s\S]*We talked about the boat\./i);
        assert.match(await items.nth(1).innerText(), /15:30[\s\S]*Ahead[\s\S]*repeats weekly[\s\S]*Sail out\./i);
        assert.deepEqual(await unnamedControls(), []);

        await page.locator('#calendar-start').fill('2026-04-18');
        await page.locator('#calendar-end').fill('2026-04-17');
        await page.getByRole('button', {name: 'Show'}).click();
        await page.locator('.error-text', {hasText: 'the first not after the second'}).waitFor();
        await page.getByRole('link', {name: 'Back to chat'}).click();
        await page.locator('#chat-input').waitFor();
        await page.goto(`${base}/`);
    });

    test('the list shows her running; delete asks first and removes her', async () => {
        const card = page.locator(`.persona-card[data-persona-id="${personaId}"]`);
        await card.waitFor();
        assert.match(await card.innerText(), /Running/);
        await card.getByRole('button', {name: 'Delete'}).click();
        const dialog = page.getByRole('dialog', {name: 'Delete Mira?'});
        await dialog.waitFor();
        await page.keyboard.press('Escape');
        await dialog.waitFor({state: 'detached'});
        assert.equal(await card.count(), 1);
        await shot('persona-list');

        await card.getByRole('button', {name: 'Delete'}).click();
        await dialog.getByRole('button', {name: 'Delete'}).click();
        await card.waitFor({state: 'detached'});
    });

    test('bring back: a wrong phrase is refused, her diary and phrase bring her back with her knowledge', daemonOnly,
         async () => {
        await nav('Bring back').click();
        await page.getByRole('heading', {name: 'Bring a persona back'}).waitFor();
        assert.deepEqual(await unnamedControls(), []);
        assert.deepEqual(await checkAccessibility(page, 'restore', outDir), []);
        await page.locator('#restore-diary').setInputFiles(diaryFile);
        await page.locator('#restore-phrase').fill([...phraseWords].reverse().join(' '));
        await page.locator('#thinking-provider').selectOption(PROVIDER);
        await page.locator('#thinking-model').fill(MODEL);
        if (process.env.ORVANTA_TEST_API_KEY) {
            await page.locator('#thinking-api_key').fill(process.env.ORVANTA_TEST_API_KEY);
        }
        const submit = page.getByRole('button', {name: 'Bring her back'});
        await submit.click();
        await page.locator('#restore-error:not(:empty)').waitFor({timeout: 60000});
        assert.equal(await page.locator(`.persona-card[data-persona-id="${personaId}"]`).count(), 0);
        await shot('restore-refused');

        await page.locator('#restore-phrase').fill(phraseWords.join(' '));
        await submit.click();
        await Promise.race([
            page.waitForURL(new RegExp(`/persona/${personaId}$`), {timeout: 60000}),
            page.locator('#restore-error:not(:empty)').waitFor({timeout: 60000}).then(async () => {
                assert.fail(`refused: ${await page.locator('#restore-error').innerText()}`);
            }),
        ]);
        await page.getByRole('heading', {name: 'Mira'}).waitFor();
        // She is back as her diary held her: written at her creation, before she wrote anything down.
        await openPage('Knowledge');
        await page.getByRole('list', {name: 'Procedures she follows'}).getByRole('listitem').first().waitFor();
        assert.equal(await page.getByRole('region', {name: 'About you'}).count(), 0);
    });

    test('no script error happened on the way', () => {
        assert.deepEqual(browser.errors.map((e) => e.message), []);
    });
});
