// The persona list: who exists, whether she is served, what she thinks with.

import {h} from '../lib/dom.js';
import {personaActions} from './actions.js';

const ORGANS = [
    ['imagination', 'Imagination', 'draws'],
    ['mouth', 'Mouth', 'speaks'],
    ['eye', 'Eye', 'sees'],
    ['ear', 'Ear', 'hears'],
    ['teacher', 'Teacher', 'writes procedures'],
    ['researcher', 'Researcher', 'reads documents'],
];

function modelText(view) {
    if (!view) {
        return 'none';
    }
    return view.provider ? `${view.name} · ${view.provider}` : `${view.name} · local`;
}

// Her stored status, when it says more than whether she runs: "active" goes without saying.
function statusBadge(persona) {
    return persona.status === 'active' ? null : h('span', {class: `badge status-${persona.status}`}, persona.status);
}

// Running, Stopped, or Unknown while the daemon cannot be reached (running is null then).
// Her pages besides the chat, as the card links them.
const PAGES = [['calendar', 'Calendar'], ['knowledge', 'Knowledge'], ['health', 'Health'], ['channels', 'Channels'],
               ['settings', 'Settings']];

export function runningBadge(persona) {
    const [state, label] = persona.running === null ? ['is-unknown', 'State unknown']
                         : persona.running ? ['is-running', 'Running'] : ['is-stopped', 'Stopped'];
    return h('span', {class: `running ${state}`}, h('span', {class: 'dot', 'aria-hidden': 'true'}), label);
}

function card(persona, ctx) {
    const organs = ORGANS.filter(([key]) => persona[key]).map(([key, label, verb]) =>
        h('li', {class: 'chip', title: `${label} ${verb} with ${modelText(persona[key])}`}, label));
    const channels = (persona.channels ?? []).map((c) =>
        h('li', {class: 'chip'}, `${c.type}${c.verified ? ' ✓' : ' (not paired)'}`));
    const title = h('h2', {class: 'card-title'},
                    h('a', {href: `/persona/${encodeURIComponent(persona.id)}`, 'data-link': true}, persona.name));
    return h('li', {class: 'card persona-card', dataset: {personaId: persona.id}},
             h('div', {class: 'card-head'}, title, h('div', {class: 'badges'}, statusBadge(persona),
                                                      runningBadge(persona))),
             h('dl', {class: 'facts'},
               h('dt', {}, 'Thinks with'), h('dd', {}, modelText(persona.thinking)),
               persona.birthday ? [h('dt', {}, 'Born'), h('dd', {}, persona.birthday)] : null),
             persona.status === 'sick'
                 ? h('p', {class: 'notice', role: 'note'},
                     `${persona.name} stepped out because her thinking model kept failing. `,
                     'Check that it is reachable, then bring her back.')
                 : null,
             organs.length > 0 ? h('ul', {class: 'chips', 'aria-label': 'Organs'}, organs) : null,
             channels.length > 0 ? h('ul', {class: 'chips', 'aria-label': 'Channels'}, channels) : null,
             h('nav', {class: 'persona-pages', 'aria-label': `${persona.name}'s pages`},
               h('ul', {}, PAGES.map(([page, label]) =>
                   h('li', {}, h('a', {'data-link': true, href: `/persona/${encodeURIComponent(persona.id)}/${page}`},
                                 label))))),
             h('div', {class: 'card-foot'},
               h('a', {class: 'button button-primary', href: `/persona/${encodeURIComponent(persona.id)}`,
                       'data-link': true}, 'Chat'),
               personaActions(persona, ctx)));
}

export function mountList(root, ctx) {
    const grid = h('ul', {class: 'cards', 'aria-label': 'Personas'});
    const status = h('p', {class: 'muted', role: 'status'}, 'Loading personas…');
    root.append(
        h('div', {class: 'view-head'}, h('h1', {tabindex: '-1'}, 'Personas'),
          h('a', {class: 'button button-primary', href: '/new', 'data-link': true}, 'New persona')),
        status, grid);

    // The list is refreshed whenever a persona changes. Only the cards whose persona changed are built anew, so a
    // click on another card is never lost to an element replaced under the pointer.
    let shown = new Map();  // persona id → {key, element}
    const render = (personas, error) => {
        const next = new Map();
        const cards = personas.map((persona) => {
            const key = JSON.stringify(persona);
            const kept = shown.get(persona.id);
            const element = kept?.key === key ? kept.element : card(persona, ctx);
            next.set(persona.id, {key, element});
            return element;
        });
        shown = next;
        if (cards.length !== grid.children.length || cards.some((element, i) => grid.children[i] !== element)) {
            grid.replaceChildren(...cards);
        }
        if (error) {
            status.textContent = error;
            status.className = 'error-text';
        } else if (personas.length === 0) {
            status.className = 'muted';
            status.replaceChildren('No personas yet. ',
                                   h('a', {href: '/new', 'data-link': true}, 'Create the first one'),
                                   ', or ', h('a', {href: '/restore', 'data-link': true}, 'bring one back'),
                                   ' from a diary.');
        } else {
            status.textContent = '';
        }
    };
    return ctx.watchPersonas(render);
}
