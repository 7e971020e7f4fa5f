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

// Hands what a page asked the daemon for to `show`, unless the person has left the page meanwhile; a failure is
// shown in `status`. Answers the function that forgets the page.
export function whenLoaded(request, status, show) {
    let alive = true;
    request.then((answer) => {
        if (alive) {
            show(answer);
        }
    }).catch((error) => {
        if (alive) {
            status.className = 'error-text';
            status.textContent = error.message;
        }
    });
    return () => {
        alive = false;
    };
}
