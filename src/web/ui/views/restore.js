// Bringing a persona back from her diary: the file exactly as it was downloaded (its name carries her id), the
// recovery phrase written down at her creation, and the models she is to think and sense with on this computer.

import {api} from '../lib/api.js';
import {h, toast} from '../lib/dom.js';
import {modelFieldset, offerChoices, optionalSections, organSections, setWhenGiven} from '../lib/model_fields.js';

// Steps the live feed reports while the request is open.
const PROGRESS_TITLES = new Set(['Preparing environment', 'Checking model', 'Model is ready', 'Environment ready',
                                 'Migrating persona', 'Persona migrated']);

// The multipart request: the diary, the phrase, the thinking model as model/provider/url/api_key, every organ that
// names a model, and the channel tokens given.
export function migrateForm({diary, phrase, thinking, organs, telegram, discord}) {
    const form = new FormData();
    form.append('diary', diary, diary.name);
    form.append('phrase', phrase.trim().split(/\s+/).join(' '));
    const fields = {model: thinking.model};
    setWhenGiven(fields, 'provider', thinking.provider);
    setWhenGiven(fields, 'url', thinking.url);
    setWhenGiven(fields, 'api_key', thinking.api_key);
    for (const [organ, values] of Object.entries(organs)) {
        if (values.model === '') {
            continue;
        }
        for (const [name, value] of Object.entries(values)) {
            setWhenGiven(fields, `${organ}_${name}`, value);
        }
    }
    setWhenGiven(fields, 'telegram_token', telegram.trim());
    setWhenGiven(fields, 'discord_token', discord.trim());
    for (const [name, value] of Object.entries(fields)) {
        form.append(name, value);
    }
    return form;
}

export function mountRestore(root, ctx) {
    const diary = h('input', {type: 'file', id: 'restore-diary', accept: '.diary', required: true,
                              'aria-describedby': 'restore-diary-hint'});
    const phrase = h('textarea', {id: 'restore-phrase', rows: 3, required: true, autocomplete: 'off',
                                  spellcheck: false, 'aria-describedby': 'restore-phrase-hint'});
    const thinking = modelFieldset('thinking', 'Thinking model', '', null, {thinking: true});
    const organs = organSections('Leave empty to go without it.');
    const optional = optionalSections(organs, 'Her diary keeps who she is, not which models she used: name them ' +
                                              'again here.');
    const submit = h('button', {type: 'submit', class: 'button button-primary'}, 'Bring her back');
    const error = h('div', {class: 'form-error', role: 'alert', id: 'restore-error', tabindex: '-1'});
    const step = h('p', {class: 'progress-step', role: 'status', id: 'restore-step'});

    const form = h('form', {class: 'create-form', id: 'restore-form'},
        h('div', {class: 'field'}, h('label', {for: 'restore-diary'}, 'Diary file'), diary,
          h('small', {class: 'hint', id: 'restore-diary-hint'},
            'The file as you downloaded it, still named after her id (…-….diary): its name tells which ' +
            'persona it holds.')),
        h('div', {class: 'field'}, h('label', {for: 'restore-phrase'}, 'Recovery phrase'), phrase,
          h('small', {class: 'hint', id: 'restore-phrase-hint'},
            'The words you wrote down when she was created, in order, separated by spaces.')),
        thinking.element,
        optional.elements,
        error, step,
        h('div', {class: 'form-actions'}, submit));

    const heading = h('h1', {tabindex: '-1'}, 'Bring a persona back');
    root.append(h('div', {class: 'view-head'}, heading),
                h('p', {class: 'muted'}, 'Her diary is the encrypted copy of herself she writes every night. With ' +
                                         'it and her recovery phrase she comes back with her memory, knowledge ' +
                                         'and conversations, on this computer or another.'),
                form);
    heading.focus();

    offerChoices([thinking, ...organs.map((o) => o.fields)]);

    let pending = false;
    const onSignal = (event) => {
        const frame = event.detail;
        if (pending && PROGRESS_TITLES.has(frame.title)) {
            step.textContent = `${frame.title}…`;
        }
    };
    ctx.feed.addEventListener('signal', onSignal);

    form.addEventListener('submit', async (event) => {
        event.preventDefault();
        error.textContent = '';
        if (!form.reportValidity()) {
            return;
        }
        const request = migrateForm({
            diary: diary.files[0],
            phrase: phrase.value,
            thinking: thinking.values(),
            organs: Object.fromEntries(organs.map((o) => [o.key, o.fields.values()])),
            telegram: optional.telegram.value,
            discord: optional.discord.value,
        });
        pending = true;
        form.setAttribute('aria-busy', 'true');
        form.querySelectorAll('input, select, textarea, button').forEach((el) => { el.disabled = true; });
        submit.textContent = 'Bringing her back…';
        step.textContent = 'Opening her diary…';
        try {
            const result = await api.migrate(request);
            const persona = result?.persona ?? {};
            toast(`${persona.name ?? 'She'} is back.`);
            await ctx.refresh();
            ctx.navigate(`/persona/${encodeURIComponent(persona.id)}`);
        } catch (e) {
            error.textContent = e.message;
            form.querySelectorAll('input, select, textarea, button').forEach((el) => { el.disabled = false; });
            submit.textContent = 'Bring her back';
            step.textContent = '';
            error.focus();
        } finally {
            pending = false;
            form.removeAttribute('aria-busy');
        }
    });

    return () => ctx.feed.removeEventListener('signal', onSignal);
}
