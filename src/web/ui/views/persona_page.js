// The head of a persona's own pages (knowledge, health, settings): the page's title with her name once it is known,
// and the way back to her chat.

import {h} from '../lib/dom.js';

export function personaPageHead(ctx, personaId, title) {
    const heading = h('h1', {tabindex: '-1'}, title);
    const element = h('div', {class: 'view-head'}, heading,
                      h('a', {class: 'button', href: `/persona/${encodeURIComponent(personaId)}`, 'data-link': true},
                        'Back to chat'));
    const unwatch = ctx.watchPersonas(() => {
        const name = ctx.personaName(personaId);
        heading.textContent = name ? `${name}'s ${title.toLowerCase()}` : title;
    });
    return {element, heading, unwatch};
}
