// Creating a persona: her name, the model she thinks with, optional organs and chat
// channels; then her recovery phrase, shown once, which the person must confirm having
// written down before moving on.

import {api} from '../lib/api.js';
import {formatBytes, h, toast} from '../lib/dom.js';
import {ORGANS, modelFieldset, offerChoices, optionalSections, organSections} from '../lib/model_fields.js';
import {PULL_PROGRESS, pullProgress} from '../lib/signals.js';

// The daemon refuses longer names; the counter below the field counts towards it.
export const NAME_MAX = 80;

// The steps of creation that the live feed reports while the request is open.
const PROGRESS_TITLES = new Set(['Preparing environment', 'Checking model', 'Model is ready', 'Environment ready',
                                 'Creating persona', 'Persona created']);

// The create request: empty optional fields are left out, and an organ without a model
// name is not sent at all.
export function createRequest(form) {
    const data = new FormData(form);
    const text = (name) => String(data.get(name) ?? '').trim();
    const body = {name: text('name'), thinking_model: text('thinking_model')};
    const optional = (name) => {
        const value = text(name);
        if (value !== '') {
            body[name] = value;
        }
    };
    for (const field of ['url', 'provider', 'api_key']) {
        optional(`thinking_${field}`);
    }
    for (const [organ] of ORGANS) {
        if (text(`${organ}_model`) === '') {
            continue;
        }
        optional(`${organ}_model`);
        for (const field of ['url', 'provider', 'api_key']) {
            optional(`${organ}_${field}`);
        }
    }
    optional('telegram_token');
    optional('discord_token');
    return body;
}

function phraseStep(root, ctx, result) {
    const persona = result.persona ?? {};
    const words = String(result.recovery_phrase ?? '').trim().split(/\s+/).filter(Boolean);
    const confirm = h('input', {type: 'checkbox', id: 'phrase-confirm'});
    const proceed = h('button', {type: 'button', class: 'button button-primary', id: 'phrase-continue',
                                 disabled: true}, `Continue to ${persona.name ?? 'chat'}`);
    const copy = h('button', {type: 'button', class: 'button'}, 'Copy words');
    copy.addEventListener('click', async () => {
        try {
            await navigator.clipboard.writeText(words.join(' '));
            toast('Copied. Paste them somewhere safe, then clear your clipboard.');
        } catch {
            toast('Copying is not allowed here; please write the words down by hand.', {kind: 'error'});
        }
    });
    confirm.addEventListener('change', () => {
        proceed.disabled = !confirm.checked;
    });
    const unguard = ctx.guardLeaving('Her recovery phrase will not be shown again. Leave without writing it down?');
    proceed.addEventListener('click', () => {
        unguard();
        ctx.navigate(`/persona/${encodeURIComponent(persona.id)}`);
    });

    const heading = h('h1', {id: 'phrase-title', tabindex: '-1'}, 'Write down her recovery phrase');
    root.replaceChildren(h('section', {class: 'phrase-step', 'aria-labelledby': 'phrase-title'},
        heading,
        h('p', {}, `${persona.name ?? 'Your persona'} is alive. These ${words.length} words are the only key to her ` +
                   'diary, the encrypted copy of herself that can bring her back on another computer. ' +
                   'They are shown only this once: write them down on paper, in order, and keep them safe.'),
        h('ol', {class: 'phrase', id: 'recovery-phrase', 'aria-label': 'Recovery phrase'},
          words.map((w) => h('li', {}, h('span', {class: 'word'}, w)))),
        h('div', {class: 'phrase-actions'}, copy),
        h('label', {class: 'check confirm', for: 'phrase-confirm'}, confirm,
          ` I have written down all ${words.length} words and kept them somewhere safe.`),
        h('div', {class: 'form-actions'}, proceed)));
    heading.focus();
}

export function mountCreate(root, ctx) {
    const name = h('input', {id: 'persona-name', name: 'name', type: 'text', required: true, autocomplete: 'off',
                             maxlength: NAME_MAX, 'aria-describedby': 'persona-name-hint persona-name-count'});
    const nameCount = h('small', {class: 'hint counter', id: 'persona-name-count'});
    const countName = () => {
        nameCount.textContent = `${[...name.value].length} of ${NAME_MAX} characters`;
        // Only spaces is no name: refused here before anything is sent.
        name.setCustomValidity(name.value !== '' && name.value.trim() === '' ? 'A persona needs a name.' : '');
    };
    name.addEventListener('input', countName);
    countName();
    const thinking = modelFieldset('thinking', 'Thinking model', '', null, {thinking: true});
    const organs = organSections('Leave empty to go without it.');
    const optional = optionalSections(organs, 'Each organ is bound to a model of its own. Leave a model empty to go ' +
                                              'without.');
    const submit = h('button', {type: 'submit', class: 'button button-primary'}, 'Create persona');
    const error = h('div', {class: 'form-error', role: 'alert', id: 'create-error', tabindex: '-1'});
    const stepText = h('p', {class: 'progress-step', id: 'create-step'});
    const pullBar = h('progress', {max: 1, hidden: true, 'aria-label': 'Model download'});
    const pullText = h('p', {class: 'hint', hidden: true});
    const progress = h('div', {class: 'create-progress', role: 'status', hidden: true}, stepText, pullBar, pullText);

    const form = h('form', {class: 'create-form', id: 'create-form', novalidate: false},
        h('div', {class: 'field'}, h('label', {for: 'persona-name'}, 'Name'), name,
          h('div', {class: 'field-notes'},
            h('small', {class: 'hint', id: 'persona-name-hint'}, 'What she is called. You can meet her right after.'),
            nameCount)),
        thinking.element,
        optional.elements,
        error, progress,
        h('div', {class: 'form-actions'}, submit));

    root.append(h('div', {class: 'view-head'}, h('h1', {}, 'New persona')), form);
    name.focus();

    offerChoices([thinking, ...organs.map((o) => o.fields)]);

    let pending = false;
    const onSignal = (event) => {
        const frame = event.detail;
        if (!pending) {
            return;
        }
        if (frame.title === PULL_PROGRESS) {
            const p = pullProgress(frame);
            pullBar.hidden = false;
            pullText.hidden = false;
            if (p.fraction === null) {
                pullBar.removeAttribute('value');
            } else {
                pullBar.value = p.fraction;
            }
            pullText.textContent = `Downloading ${p.model ?? 'model'}: ${p.status}` +
                                   (p.total === null ? '' : ` (${formatBytes(p.completed)} of ${formatBytes(p.total)})`);
        } else if (PROGRESS_TITLES.has(frame.title)) {
            const model = frame.details?.model;
            const label = typeof model === 'string' ? model : model?.name;
            stepText.textContent = label ? `${frame.title}: ${label}…` : `${frame.title}…`;
        }
    };
    ctx.feed.addEventListener('signal', onSignal);

    form.addEventListener('submit', async (event) => {
        event.preventDefault();
        error.textContent = '';
        if (!form.reportValidity()) {
            return;
        }
        const body = createRequest(form);
        pending = true;
        form.setAttribute('aria-busy', 'true');
        form.querySelectorAll('input, select, button').forEach((el) => { el.disabled = true; });
        submit.textContent = 'Creating…';
        progress.hidden = false;
        stepText.textContent = 'Preparing her models… a local model may take a while to download.';
        // The answer carries the recovery phrase, which exists nowhere else: leaving before
        // it arrives would lose it.
        const unguard = ctx.guardLeaving('She is still being created. If you leave now, her recovery phrase ' +
                                         'will never be shown to you.');
        try {
            const result = await api.create(body);
            pending = false;
            unguard();
            ctx.refresh();
            if (root.isConnected) {
                phraseStep(root, ctx, result);
            } else {
                // The person left anyway: bring her back here, the phrase must still be seen once.
                await ctx.navigate('/new');
                phraseStep(document.getElementById('main'), ctx, result);
            }
        } catch (e) {
            pending = false;
            unguard();
            error.textContent = e.message;
            form.querySelectorAll('input, select, button').forEach((el) => { el.disabled = false; });
            submit.textContent = 'Create persona';
            progress.hidden = true;
            pullBar.hidden = true;
            pullText.hidden = true;
            error.focus();
        } finally {
            form.removeAttribute('aria-busy');
        }
    });

    return () => ctx.feed.removeEventListener('signal', onSignal);
}
