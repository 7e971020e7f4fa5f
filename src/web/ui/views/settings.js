// A persona's settings: whether she is served, the model she thinks with and her organs. Only what the person changed
// is sent; a changed model is prepared (pulled or checked) by the daemon before it is saved.

import {api} from '../lib/api.js';
import {h, toast} from '../lib/dom.js';
import {modelFieldset, offerChoices, organSections, setWhenGiven} from '../lib/model_fields.js';
import {personaPageHead} from './persona_page.js';

const STATUSES = [
    ['active', 'Active: she is served and answers'],
    ['hibernate', 'Hibernating: she rests and is not served'],
];

// A model as the update route takes it: the model's name with whichever of provider, address and key are given.
function modelRequest(values) {
    const model = {model: values.model};
    setWhenGiven(model, 'provider', values.provider);
    setWhenGiven(model, 'url', values.url);
    setWhenGiven(model, 'api_key', values.api_key);
    return model;
}

// The update request from what changed: the status, the thinking model, each organ changed (an organ emptied is
// removed, as is one whose removal is ticked). Empty when nothing changed.
export function updateRequest({status, thinking, organs}) {
    const body = {};
    if (status.value !== status.initial) {
        body.status = status.value;
    }
    if (thinking.changed && thinking.values.model !== '') {
        body.thinking = modelRequest(thinking.values);
    }
    for (const [organ, {changed, values, remove, had}] of Object.entries(organs)) {
        if (remove || (had && changed && values.model === '')) {
            body[`clear_${organ}`] = true;
        } else if (changed && values.model !== '') {
            body[organ] = modelRequest(values);
        }
    }
    return body;
}

function settingsForm(ctx, persona) {
    const status = h('select', {id: 'settings-status', name: 'status'},
                     STATUSES.map(([value, label]) => h('option', {value}, label)));
    if (persona.status === 'sick') {
        status.prepend(h('option', {value: 'sick'}, 'Sick: she stepped out after her model kept failing'));
    }
    status.value = persona.status;
    // A local persona thinks with an engine model made for her from her base model: the base is what the person chose.
    const local = !persona.thinking?.provider && persona.base_model;
    const current = local ? {...persona.thinking, name: persona.base_model} : persona.thinking;
    const thinking = modelFieldset('thinking', 'Thinking model', '', null, {thinking: true, current});
    const organs = organSections('Empty: she goes without it.', persona).map((organ) => {
        const had = Boolean(persona[organ.key]);
        const remove = h('input', {type: 'checkbox', id: `${organ.key}-remove`});
        if (had) {
            organ.element.append(h('label', {class: 'check', for: `${organ.key}-remove`}, remove,
                                   ` Remove her ${organ.label.toLowerCase()}`));
        }
        return {...organ, had, remove};
    });
    const submit = h('button', {type: 'submit', class: 'button button-primary'}, 'Save settings');
    const error = h('div', {class: 'form-error', role: 'alert', id: 'settings-error', tabindex: '-1'});
    const form = h('form', {class: 'create-form', id: 'settings-form'},
        h('div', {class: 'field'}, h('label', {for: 'settings-status'}, 'Status'), status,
          h('small', {class: 'hint'}, 'Saving restarts her when she is active, so the changes take effect.')),
        thinking.element,
        h('details', {class: 'optional', open: organs.some((o) => o.had)}, h('summary', {}, 'Organs'),
          organs.map((o) => o.element)),
        error,
        h('div', {class: 'form-actions'}, submit));

    offerChoices([thinking, ...organs.map((o) => o.fields)]);

    form.addEventListener('submit', async (event) => {
        event.preventDefault();
        error.textContent = '';
        if (!form.reportValidity()) {
            return;
        }
        const body = updateRequest({
            status: {value: status.value, initial: persona.status},
            thinking: {changed: thinking.changed(), values: thinking.values()},
            organs: Object.fromEntries(organs.map((o) => [o.key, {changed: o.fields.changed(), values: o.fields.values(),
                                                                  remove: o.remove.checked, had: o.had}])),
        });
        if (Object.keys(body).length === 0) {
            error.textContent = 'Nothing changed.';
            return;
        }
        form.setAttribute('aria-busy', 'true');
        form.querySelectorAll('input, select, button').forEach((el) => { el.disabled = true; });
        submit.textContent = 'Saving…';
        try {
            const result = await api.update(persona.id, body);
            toast(`${persona.name}'s settings are saved` + (result?.running ? '; she is running.' : '.'));
            await ctx.refresh();
            ctx.navigate(`/persona/${encodeURIComponent(persona.id)}`);
        } catch (e) {
            error.textContent = e.message;
            form.querySelectorAll('input, select, button').forEach((el) => { el.disabled = false; });
            submit.textContent = 'Save settings';
            error.focus();
        } finally {
            form.removeAttribute('aria-busy');
        }
    });
    return form;
}

export function mountSettings(root, ctx, personaId) {
    const head = personaPageHead(ctx, personaId, 'Settings');
    const status = h('p', {class: 'muted', role: 'status'}, 'Loading…');
    root.append(head.element, status);
    let form = null;
    // Built once from the list: a later refresh of the list must not wipe what the person is typing.
    const unwatch = ctx.watchPersonas((personas, listError) => {
        if (form || !ctx.personasLoaded()) {
            return;
        }
        const persona = personas.find((p) => p.id === personaId);
        if (!persona) {
            status.className = 'error-text';
            status.textContent = listError ?? 'There is no persona with this id.';
            return;
        }
        status.textContent = '';
        form = settingsForm(ctx, persona);
        root.append(form);
    });
    return () => {
        unwatch();
        head.unwatch();
    };
}
