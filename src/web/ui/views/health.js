// A persona's health: her status, what her mind holds right now, and the last 24 hours of health checks drawn as a
// grid of minutes (one row an hour, newest at the bottom right), each minute marked fine, faulty or unchecked.

import {api} from '../lib/api.js';
import {h} from '../lib/dom.js';
import {personaPageHead, whenLoaded} from './persona_page.js';

const SVG = 'http://www.w3.org/2000/svg';
const CELL = 10;
const GAP = 2;
const LABEL_WIDTH = 44;

function svg(tag, attributes = {}, ...children) {
    const el = document.createElementNS(SVG, tag);
    for (const [key, value] of Object.entries(attributes)) {
        el.setAttribute(key, String(value));
    }
    el.append(...children);
    return el;
}

const clock = (iso) => String(iso ?? '').slice(11, 16);

// What the grid shows, counted: checks, faulty minutes, the providers that failed and the newest check.
export function uptimeSummary(grid) {
    const cells = (grid?.rows ?? []).flatMap((row) => row.cells ?? []);
    const checked = cells.filter((c) => c.tick);
    const faulty = checked.filter((c) => c.fault);
    const providers = [...new Set(faulty.flatMap((c) => c.providers ?? []))].sort();
    return {checks: checked.length, faults: faulty.length, providers, latest: checked[0]?.at ?? null};
}

export function summaryText(summary) {
    if (summary.checks === 0) {
        return 'No health check in the last 24 hours: checks run while she is served.';
    }
    const faults = summary.faults === 0 ? 'none with faults'
        : `${summary.faults} with faults` + (summary.providers.length ? ` (${summary.providers.join(', ')})` : '');
    return `${summary.checks} health checks in the last 24 hours, ${faults}; the latest at ${clock(summary.latest)}.`;
}

function cellState(cell) {
    return !cell.tick ? 'none' : cell.fault ? 'fault' : 'ok';
}

function cellTitle(cell) {
    const at = clock(cell.at);
    if (!cell.tick) {
        return `${at}: no check`;
    }
    if (!cell.fault) {
        return `${at}: healthy`;
    }
    return `${at}: faults` + (cell.providers?.length ? ` from ${cell.providers.join(', ')}` : '');
}

// The grid as a picture: oldest hour at the top, minutes left to right in time order.
export function uptimePicture(grid, label) {
    const rows = [...(grid?.rows ?? [])].reverse();
    const width = LABEL_WIDTH + 60 * (CELL + GAP);
    const height = rows.length * (CELL + GAP);
    const picture = svg('svg', {class: 'uptime-grid', viewBox: `0 0 ${width} ${height}`, role: 'img',
                                'aria-label': label, preserveAspectRatio: 'xMinYMin meet'});
    rows.forEach((row, r) => {
        const y = r * (CELL + GAP);
        if (r % 3 === 0 || r === rows.length - 1) {
            picture.append(svg('text', {x: 0, y: y + CELL - 1, class: 'uptime-hour'}, clock(row.from)));
        }
        [...(row.cells ?? [])].reverse().forEach((cell, c) => {
            picture.append(svg('rect', {x: LABEL_WIDTH + c * (CELL + GAP), y, width: CELL, height: CELL, rx: 2,
                                        class: `uptime-cell uptime-${cellState(cell)}`},
                               svg('title', {}, cellTitle(cell))));
        });
    });
    return picture;
}

function mindFacts(mind) {
    const count = (list) => (Array.isArray(list) ? list.length : 0);
    if (!mind || Object.keys(mind).length === 0) {
        return h('p', {class: 'muted'}, 'Her mind has not been saved yet.');
    }
    return h('dl', {class: 'facts'},
             h('dt', {}, 'Messages in mind'), h('dd', {}, String(count(mind.messages))),
             h('dt', {}, 'Archived for the night'), h('dd', {}, String(count(mind.archive))));
}

export function mountHealth(root, ctx, personaId) {
    const head = personaPageHead(ctx, personaId, 'Health');
    const status = h('p', {class: 'muted', role: 'status'}, 'Loading…');
    const body = h('div', {class: 'health'});
    const legend = h('ul', {class: 'uptime-legend', 'aria-label': 'Legend'},
                     ['ok', 'fault', 'none'].map((state) => h('li', {},
                         h('span', {class: `swatch uptime-${state}`, 'aria-hidden': 'true'}),
                         {ok: 'healthy', fault: 'faults', none: 'no check'}[state])));
    root.append(head.element, status, body);

    const forget = whenLoaded(api.diagnose(personaId), status, (diagnosis) => {
        const summary = summaryText(uptimeSummary(diagnosis?.uptime));
        body.replaceChildren(
            h('section', {class: 'card', 'aria-labelledby': 'health-state'},
              h('h2', {id: 'health-state'}, 'State'),
              h('dl', {class: 'facts'}, h('dt', {}, 'Status'), h('dd', {}, diagnosis?.status ?? 'unknown')),
              diagnosis?.status === 'sick'
                  ? h('p', {class: 'notice', role: 'note'},
                      'She stepped out because her thinking model kept failing. Check that it is reachable, then ' +
                      'bring her back from her settings or the persona list.')
                  : null,
              mindFacts(diagnosis?.mind)),
            h('section', {class: 'card', 'aria-labelledby': 'health-uptime'},
              h('h2', {id: 'health-uptime'}, 'The last 24 hours'),
              h('p', {id: 'uptime-summary'}, summary),
              h('div', {class: 'uptime-scroll'}, uptimePicture(diagnosis?.uptime, summary)),
              legend));
        status.textContent = '';
    });
    return () => {
        forget();
        head.unwatch();
    };
}
