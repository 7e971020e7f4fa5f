// Feeding a persona the history of the person's conversations with another assistant: pick the export and where it
// came from; the request stays open while she thinks over each conversation, and her progress shows as it happens.

import {api} from '../lib/api.js';
import {h, toast} from '../lib/dom.js';
import {FEED_SOURCES, feedProgress, looksLikeExport} from '../lib/feed.js';

// Opens the feed dialog for a served persona; resolves once it is closed (true when she was fed).
export function feedDialog(persona, ctx) {
    return new Promise((resolve) => {
        const file = h('input', {type: 'file', id: 'feed-file', accept: '.json,application/json', required: true});
        const source = h('select', {id: 'feed-source'}, FEED_SOURCES.map(([value, label]) => h('option', {value}, label)));
        const error = h('div', {class: 'form-error', role: 'alert', id: 'feed-error'});
        const step = h('p', {class: 'progress-step', id: 'feed-step', role: 'status', hidden: true});
        const cancel = h('button', {type: 'button', class: 'button'}, 'Close');
        const submit = h('button', {type: 'submit', class: 'button button-primary'}, 'Feed');
        const form = h('form', {method: 'dialog', id: 'feed-form', class: 'feed-form'},
            h('h2', {id: 'feed-title'}, `Feed ${persona.name} a chat history`),
            h('p', {class: 'hint'}, 'Export your conversations from the other assistant and pick its ',
              h('code', {}, 'conversations.json'), '. She thinks over each conversation and keeps what matters ' +
              'in her knowledge; large histories take a while.'),
            h('div', {class: 'field'}, h('label', {for: 'feed-source'}, 'Exported from'), source),
            h('div', {class: 'field'}, h('label', {for: 'feed-file'}, 'Export file'), file),
            error, step,
            h('div', {class: 'dialog-actions'}, cancel, submit));
        const dialog = h('dialog', {class: 'dialog', 'aria-labelledby': 'feed-title'}, form);

        let running = false;
        const finish = (fed) => {
            dialog.close();
            dialog.remove();
            resolve(fed);
        };
        cancel.addEventListener('click', () => {
            if (!running) {
                finish(false);
            }
        });
        dialog.addEventListener('cancel', (event) => {
            event.preventDefault();
            if (!running) {
                finish(false);
            }
        });
        form.addEventListener('submit', async (event) => {
            event.preventDefault();
            const chosen = file.files?.[0];
            error.textContent = '';
            if (!looksLikeExport(chosen)) {
                error.textContent = 'Pick the export\'s JSON file (conversations.json).';
                return;
            }
            let progress;
            const onSignal = (signal) => {
                progress = feedProgress(signal.detail, persona.id, progress);
                step.textContent = `${progress.step}…`;
            };
            running = true;
            form.querySelectorAll('input, select, button').forEach((el) => { el.disabled = true; });
            step.hidden = false;
            step.textContent = 'Uploading the export…';
            ctx.feed?.addEventListener('signal', onSignal);
            try {
                await api.feed(persona.id, chosen, source.value);
                toast(`${persona.name} has taken in the history.`);
                running = false;
                finish(true);
            } catch (failure) {
                error.textContent = failure.message;
                step.hidden = true;
            } finally {
                ctx.feed?.removeEventListener('signal', onSignal);
                running = false;
                form.querySelectorAll('input, select, button').forEach((el) => { el.disabled = false; });
            }
        });
        document.body.append(dialog);
        dialog.showModal();
        source.focus();
    });
}
