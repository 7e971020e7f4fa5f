// Opening the dashboard's chat with a long conversation: the time from the click on Chat until the page has painted
// the history, and the page's memory then. Prints figures; asserts nothing (goals: under 300 ms, under 50 MB).
//
// Runs against a daemon, for example through the browser tests' wrapper:
//   tests/e2e/browser/with_daemon.sh build-ci/src/cli/orvanta build-ci/tests/bin bench/dashboard_chat.mjs
// ORVANTA_BENCH_MESSAGES sets the length of the conversation (default 1000), ORVANTA_BENCH_RUNS the openings (5).

import {callApi, launchBrowser} from '../tests/e2e/browser/support.mjs';

const base = process.env.ORVANTA_DASHBOARD_URL?.replace(/\/+$/, '');
const MESSAGES = Number(process.env.ORVANTA_BENCH_MESSAGES ?? 1000);
const RUNS = Number(process.env.ORVANTA_BENCH_RUNS ?? 5);

if (!base) {
    console.log('dashboard_chat: set ORVANTA_DASHBOARD_URL (with_daemon.sh does)');
    process.exit(0);
}

const {persona} = await callApi(base, 'POST', '/api/persona/create',
                                {name: 'Bench', thinking_model: process.env.ORVANTA_TEST_MODEL ?? 'mistral'});
// Every read is logged before its answer: the person's lines fill the conversation, whatever she answers meanwhile.
let logged = (await callApi(base, 'GET', `/api/persona/${persona.id}/conversation`)).messages.length;
for (let i = logged; i < MESSAGES; i++) {
    await callApi(base, 'POST', `/api/persona/${persona.id}/read`,
                  {message: `Message ${i}: a line of ordinary length, like most of what people write in a chat.`});
}
logged = (await callApi(base, 'GET', `/api/persona/${persona.id}/conversation`)).messages.length;
// Her answers to the last reads come while the chat opens; stopping her keeps the runs alike.
await callApi(base, 'POST', `/api/persona/${persona.id}/stop`);

const browser = await launchBrowser({viewport: {width: 1280, height: 900}});
const {page} = browser;
const cdp = await page.context().newCDPSession(page);
await cdp.send('Performance.enable');

const times = [];
const fetches = [];
let metrics = {};
for (let run = 0; run < RUNS; run++) {
    await page.goto(`${base}/`);
    const link = page.locator(`.persona-card[data-persona-id="${persona.id}"]`).getByRole('link', {name: 'Chat'});
    await link.waitFor();
    // Measured in the page: from the click to the first frame painted after the history is in.
    await page.evaluate(() => {
        window.benchPainted = new Promise((resolve) => {
            document.addEventListener('click', () => {
                const started = performance.now();
                const check = new MutationObserver(() => {
                    if (document.querySelector('.chat-scroll[aria-busy="false"]')) {
                        check.disconnect();
                        requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - started)));
                    }
                });
                check.observe(document.body, {subtree: true, childList: true, attributes: true});
            }, {capture: true, once: true});
        });
    });
    await link.click();
    times.push(await page.evaluate(() => window.benchPainted));
    // The share of the daemon's answer: the conversation request, as the page's resource timing saw it.
    fetches.push(await page.evaluate(() => performance.getEntriesByType('resource')
        .filter((e) => e.name.endsWith('/conversation')).at(-1)?.duration ?? NaN));
    await cdp.send('HeapProfiler.collectGarbage');
    metrics = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
}

const sorted = [...times].sort((a, b) => a - b);
const mb = (bytes) => (bytes / 1024 / 1024).toFixed(1);
console.log(`dashboard_chat: ${logged} messages, ${RUNS} openings`);
console.log(`  click to painted history: median ${sorted[Math.floor(RUNS / 2)].toFixed(0)} ms, ` +
            `min ${sorted[0].toFixed(0)} ms, max ${sorted.at(-1).toFixed(0)} ms (goal < 300 ms); ` +
            `each: ${times.map((t) => t.toFixed(0)).join(', ')} ms`);
const fetched = [...fetches].sort((a, b) => a - b);
console.log(`  of which the conversation request: median ${fetched[Math.floor(RUNS / 2)].toFixed(0)} ms`);
console.log(`  page memory: JS heap ${mb(metrics.JSHeapUsedSize)} MB of ${mb(metrics.JSHeapTotalSize)} MB, ` +
            `${metrics.Nodes} DOM nodes (goal < 50 MB)`);
await browser.close();
