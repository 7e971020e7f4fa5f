// What a persona knows for good: the long-term files she keeps about her person and herself, rendered from their
// Markdown (as text: nothing in a file can become markup or run), and the procedures she follows, built in or her own.

import {api} from '../lib/api.js';
import {h} from '../lib/dom.js';
import {renderMarkdown} from '../lib/markdown.js';
import {personaPageHead, whenLoaded} from './persona_page.js';

// Her files in the order she keeps them, with what each holds.
export const KNOWLEDGE_FILES = [
    ['person', 'About you'],
    ['traits', 'How you like things done'],
    ['persona-trait', 'Her own ways'],
    ['wishes', 'Your wishes'],
    ['struggles', 'Your struggles'],
    ['permissions', 'What you allowed her'],
];

function fileSection([key, title], text) {
    const id = `knowledge-${key}`;
    return h('section', {class: 'card knowledge-file', 'aria-labelledby': id, dataset: {file: key}},
             h('h2', {id}, title), h('div', {class: 'knowledge-text'}, renderMarkdown(text, 'knowledge-para')));
}

function procedure(entry) {
    return h('li', {class: 'procedure'},
             h('details', {},
               h('summary', {}, h('span', {class: 'procedure-intention'}, entry.intention),
                 h('span', {class: 'badge'}, entry.source === 'custom' ? 'learned' : 'built in')),
               h('div', {class: 'procedure-body'}, renderMarkdown(entry.body, 'knowledge-para'))));
}

export function mountKnowledge(root, ctx, personaId) {
    const head = personaPageHead(ctx, personaId, 'Knowledge');
    const status = h('p', {class: 'muted', role: 'status'}, 'Loading…');
    const files = h('div', {class: 'knowledge-files'});
    const procedures = h('ul', {class: 'procedures', 'aria-labelledby': 'procedures-title'});
    const proceduresSection = h('section', {class: 'knowledge-procedures', hidden: true},
                                h('h2', {id: 'procedures-title'}, 'Procedures she follows'),
                                h('p', {class: 'hint'}, 'What she does when she recognises an intention. Learned ' +
                                                        'ones she wrote herself from your conversations.'),
                                procedures);
    root.append(head.element, status, files, proceduresSection);

    const forget = whenLoaded(api.knowledge(personaId), status, (known) => {
        const memory = known?.memory ?? {};
        const kept = KNOWLEDGE_FILES.filter(([key]) => typeof memory[key] === 'string');
        files.replaceChildren(...kept.map((file) => fileSection(file, memory[file[0]])));
        const instruction = Array.isArray(known?.instruction) ? known.instruction : [];
        procedures.replaceChildren(...instruction.map(procedure));
        proceduresSection.hidden = instruction.length === 0;
        status.textContent = kept.length === 0
            ? 'She has not written anything down yet: her knowledge grows each night from your conversations.'
            : '';
    });
    return () => {
        forget();
        head.unwatch();
    };
}
