// The fields that name a model (provider, model, address, key) and the organs a persona may have; shared by the
// forms that create a persona, bring one back from her diary and change her settings.

import {api} from './api.js';
import {h} from './dom.js';

export const PROVIDERS = [
    ['', 'Local engine (Ollama)', 'local'],
    ['anthropic', 'Anthropic', 'anthropic'],
    ['openai', 'OpenAI', 'openai'],
    ['gemini', 'Google Gemini', 'gemini'],
    ['xai', 'xAI', 'xai'],
];

export const ORGANS = [
    ['imagination', 'Imagination', 'Draws pictures when she wants to show something.'],
    ['mouth', 'Mouth', 'Speaks her replies aloud as voice messages.'],
    ['eye', 'Eye', 'Looks at the images you send.'],
    ['ear', 'Ear', 'Listens to your voice messages.'],
    ['teacher', 'Teacher', 'Writes her new procedures; uses the thinking model when empty.'],
    ['researcher', 'Researcher', 'Reads the documents you send; uses the thinking model when empty.'],
];

const FIELDS = ['provider', 'model', 'url', 'api_key'];

// One model's fields, named `{prefix}_{field}`. The thinking model is required; a cloud provider asks for its key.
// `current` (a model as the daemon shows it) fills the fields in; its key is never shown, only whether one is set.
export function modelFieldset(prefix, legend, hint, providerUrls, {thinking = false, current = null} = {}) {
    const id = (name) => `${prefix}-${name}`;
    const provider = h('select', {id: id('provider'), name: `${prefix}_provider`},
                       PROVIDERS.map(([value, label]) => h('option', {value}, label)));
    const model = h('input', {id: id('model'), name: `${prefix}_model`, type: 'text', autocomplete: 'off',
                              spellcheck: false, placeholder: thinking ? 'e.g. llama3.2' : 'leave empty to skip'});
    // The local engine's installed models, offered as the person types; any other name is pulled when missing.
    const installed = h('datalist', {id: id('installed')});
    const url = h('input', {id: id('url'), name: `${prefix}_url`, type: 'url', autocomplete: 'off'});
    const key = h('input', {id: id('api_key'), name: `${prefix}_api_key`, type: 'password', autocomplete: 'off'});
    const keyHint = h('small', {class: 'hint', id: id('api_key-hint')});
    key.setAttribute('aria-describedby', id('api_key-hint'));
    const keyRow = h('div', {class: 'field'}, h('label', {for: id('api_key')}, 'API key'), key, keyHint);
    const modelHint = h('small', {class: 'hint', id: id('model-hint')});
    model.setAttribute('aria-describedby', id('model-hint'));
    if (current) {
        provider.value = current.provider ?? '';
        model.value = current.name ?? '';
        url.value = current.url ?? '';
    }

    const sync = () => {
        const local = provider.value === '';
        keyRow.hidden = local;
        if (local) {
            model.setAttribute('list', id('installed'));
        } else {
            model.removeAttribute('list');
        }
        const configKey = PROVIDERS.find(([value]) => value === provider.value)?.[2];
        url.placeholder = providerUrls?.[configKey]?.url ?? '';
        keyHint.textContent = current?.api_key ? 'A key is set; it is needed again to change this model.' : '';
        if (thinking) {
            // A cloud provider answers nothing without a key: asked for here rather than refused after a wait.
            model.required = !local;
            key.required = !local && !current;
            modelHint.textContent = local ? 'Pulled into the local engine if missing. Empty: the engine\'s first model.'
                                          : 'The model\'s name at the provider.';
        } else {
            modelHint.textContent = hint;
        }
    };
    provider.addEventListener('change', sync);
    sync();
    const initial = {provider: provider.value, model: model.value, url: url.value, api_key: ''};
    const values = () => ({provider: provider.value, model: model.value.trim(), url: url.value.trim(),
                           api_key: key.value.trim()});

    return {
        element: h('fieldset', {class: 'model-fields', dataset: {prefix}},
                   h('legend', {}, legend),
                   h('div', {class: 'field-grid'},
                     h('div', {class: 'field'}, h('label', {for: id('provider')}, 'Provider'), provider),
                     h('div', {class: 'field'}, h('label', {for: id('model')}, 'Model'), model, installed,
                       modelHint),
                     h('div', {class: 'field'}, h('label', {for: id('url')}, 'URL'), url,
                       h('small', {class: 'hint'}, 'Empty: the provider\'s configured address.')),
                     keyRow)),
        setUrls(urls) {
            providerUrls = urls;
            sync();
        },
        setInstalled(names) {
            installed.replaceChildren(...names.map((name) => h('option', {value: name})));
        },
        values,
        // Whether the person changed anything since the fields were filled in.
        changed: () => FIELDS.some((field) => values()[field] !== initial[field]),
    };
}

// The organs as folded sections, each with its model's fields and a line saying which model it uses.
export function organSections(hint, persona = null) {
    return ORGANS.map(([key, label, purpose]) => {
        const current = persona?.[key] ?? null;
        const fields = modelFieldset(key, label, hint, null, {current});
        const state = h('span', {class: 'organ-state muted'});
        const model = fields.element.querySelector(`#${key}-model`);
        const show = () => {
            state.textContent = model.value.trim() === '' ? 'not used' : model.value.trim();
        };
        model.addEventListener('input', show);
        show();
        return {
            key,
            label,
            fields,
            element: h('details', {class: 'organ', dataset: {organ: key}},
                       h('summary', {}, h('span', {class: 'organ-name'}, label),
                         h('span', {class: 'hint'}, purpose), state),
                       fields.element),
        };
    });
}

// The optional parts of a form that makes a persona: her organs (from `organSections`), introduced by `organsHint`,
// and her chat channels' bot tokens.
export function optionalSections(organs, organsHint) {
    const token = (service, label) => {
        const input = h('input', {id: `${service}-token`, name: `${service}_token`, type: 'password',
                                  autocomplete: 'off'});
        return {input, field: h('div', {class: 'field'}, h('label', {for: `${service}-token`}, label), input)};
    };
    const telegram = token('telegram', 'Telegram bot token');
    const discord = token('discord', 'Discord bot token');
    return {
        telegram: telegram.input,
        discord: discord.input,
        elements: [
            h('details', {class: 'optional'}, h('summary', {}, 'Organs (optional)'), h('p', {class: 'hint'}, organsHint),
              organs.map((o) => o.element)),
            h('details', {class: 'optional'}, h('summary', {}, 'Telegram and Discord (optional)'), telegram.field,
              discord.field),
        ],
    };
}

// Sets a request's text field only when it holds something: the daemon treats an empty field as absent anyway.
export function setWhenGiven(target, name, value) {
    if (value !== '') {
        target[name] = value;
    }
}

// Fills in what the daemon knows for every fieldset of a form: each provider's configured address as the URL's
// placeholder, and the local engine's installed models to pick from. Both are conveniences: a failure leaves the
// fields as they are.
export function offerChoices(fieldsets) {
    api.providers().then((urls) => fieldsets.forEach((f) => f.setUrls(urls))).catch(() => {});
    api.installedModels().then((answer) => {
        const names = Array.isArray(answer?.local?.models) ? answer.local.models : [];
        fieldsets.forEach((f) => f.setInstalled(names));
    }).catch(() => {});
}
