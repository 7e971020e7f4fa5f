// What the browser tests share: Debian's chromium driven by playwright-core, the output directory for screenshots,
// and axe-core's accessibility check run inside the page.

import {mkdirSync, mkdtempSync, readFileSync, rmSync} from 'node:fs';
import {createRequire} from 'node:module';
import os from 'node:os';
import path from 'node:path';

import {chromium} from 'playwright-core';

const require = createRequire(import.meta.url);
const AXE_SOURCE = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

export const SIZES = {desktop: {width: 1280, height: 900}, phone: {width: 390, height: 844}};
export const SCHEMES = ['light', 'dark'];

// Where screenshots go: ORVANTA_TEST_OUTPUT, or a new temporary directory.
export function outputDir() {
    const dir = process.env.ORVANTA_TEST_OUTPUT || mkdtempSync(path.join(os.tmpdir(), 'orvanta-browser-'));
    mkdirSync(dir, {recursive: true});
    return dir;
}

// A headless chromium with a fresh profile and a fake microphone; `close()` removes the profile again.
export async function launchBrowser({viewport = {width: 1280, height: 860}} = {}) {
    const profile = mkdtempSync(path.join(os.tmpdir(), 'orvanta-chromium-'));
    // launchPersistentContext passes --user-data-dir=<profile> itself.
    const context = await chromium.launchPersistentContext(profile, {
        executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
        headless: true,
        args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
               '--disable-background-networking', '--disable-component-update', '--disable-sync',
               // a fake microphone that needs no permission prompt
               '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream'],
        viewport,
    });
    const page = context.pages()[0] ?? await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error));
    // Whatever the daemon's Content-Security-Policy blocks would break the page silently: count it as an error.
    page.on('console', (message) => {
        if (message.type() === 'error' && message.text().includes('Content Security Policy')) {
            errors.push(new Error(message.text()));
        }
    });
    page.setDefaultTimeout(15000);
    return {
        context,
        page,
        errors,
        async close() {
            await context.close();
            rmSync(profile, {recursive: true, force: true});
        },
    };
}

// What the page showed when a test failed, so that a failure seen only once (on a loaded CI machine) can still be
// understood: a screenshot named after the test, the text of the main region and the persona list as the daemon
// answers it now.
export async function explainFailure(page, base, dir, testName) {
    const name = `failed-${testName.replace(/[^A-Za-z0-9]+/g, '-').slice(0, 60)}`;
    try {
        await page.screenshot({path: path.join(dir, `${name}.png`), fullPage: true});
        const shown = await page.evaluate(() => document.querySelector('main')?.innerText ?? '');
        const listed = await fetch(`${base}/api/personas`).then((r) => r.text());
        console.log(`${testName} failed at ${page.url()}; screenshot ${name}.png\n` +
                    `--- the page showed:\n${shown.slice(0, 2000)}\n--- the daemon lists: ${listed.slice(0, 2000)}`);
    } catch (error) {
        console.log(`${testName} failed, and the page could not be explained: ${error.message}`);
    }
}

// The serious and critical violations axe-core finds in the page as it is, one line each: rule, impact and the
// first elements concerned.
export async function seriousViolations(page) {
    if (!await page.evaluate(() => typeof window.axe === 'object')) {
        await page.evaluate(AXE_SOURCE);  // evaluated by the driver, so the page's script policy does not apply
    }
    const violations = await page.evaluate(async () => {
        const result = await window.axe.run(document, {resultTypes: ['violations']});
        return result.violations.map((v) => ({id: v.id, impact: v.impact, help: v.help,
                                              targets: v.nodes.slice(0, 3).map((n) => n.target.join(' '))}));
    });
    return violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
        .map((v) => `${v.id} (${v.impact}): ${v.help} — ${v.targets.join(', ')}`);
}

// Runs axe on the page in both colour schemes at both sizes, keeping a screenshot of each; returns every serious or
// critical violation, each prefixed with where it was found. The page is left light at its original size.
export async function checkAccessibility(page, name, dir) {
    const original = page.viewportSize();
    const found = [];
    try {
        for (const [sizeName, size] of Object.entries(SIZES)) {
            await page.setViewportSize(size);
            for (const scheme of SCHEMES) {
                await page.emulateMedia({colorScheme: scheme});
                // Let transitions of the new scheme settle before colours are measured.
                await page.waitForTimeout(50);
                await page.screenshot({path: path.join(dir, `${name}-${scheme}-${sizeName}.png`), fullPage: true});
                for (const violation of await seriousViolations(page)) {
                    found.push(`${name}, ${scheme}, ${sizeName}: ${violation}`);
                }
            }
        }
    } finally {
        await page.emulateMedia({colorScheme: 'light'});
        await page.setViewportSize(original);
    }
    return found;
}

// Calls the daemon's JSON API from the test itself (as another client would).
export async function callApi(base, method, route, body) {
    const init = {method, headers: {}};
    if (body instanceof FormData) {
        init.body = body;
    } else if (body !== undefined) {
        init.headers['Content-Type'] = 'application/json';
        init.body = JSON.stringify(body);
    }
    const response = await fetch(`${base}${route}`, init);
    const text = await response.text();
    if (!response.ok) {
        throw new Error(`${method} ${route}: ${response.status} ${text}`);
    }
    return text === '' ? null : JSON.parse(text);
}
