// A persona's chat channels: each bot with the chat it is paired to, pairing a chat with the code her bot sent it,
// adding a bot by its token and removing a paired chat.

import {api} from '../lib/api.js';
import {confirmDialog, h, toast} from '../lib/dom.js';

const KINDS = {telegram: 'Telegram', discord: 'Discord'};

// What the person should know of one channel's state.
export function channelState(channel, running) {
    if (!running) {
        return 'not connected while she is stopped';
    }
    if (channel.verified) {
        return `paired with chat ${channel.name}`;
    }
    return 'waiting for pairing: write to the bot, then enter the code it sends';
}

function channelItem(channel, persona, onRemove) {
    const kind = KINDS[channel.type] ?? channel.type;
    const remove = channel.name
        ? h('button', {type: 'button', class: 'button', 'aria-label': `Remove the ${kind} chat ${channel.name}`},
            'Remove')
        : null;
    remove?.addEventListener('click', () => onRemove(channel, remove));
    return h('li', {class: 'card channel-item'},
             h('div', {class: 'card-head'}, h('h3', {}, kind),
               h('span', {class: `badge ${channel.verified ? 'status-active' : 'status-hibernate'}`},
                 channel.verified ? 'paired' : 'not paired')),
             h('p', {class: 'muted'}, channelState(channel, persona.running)),
             remove);
}

export function mountChannels(root, ctx, personaId) {
    const title = h('h1', {}, 'Channels');
    const list = h('ul', {class: 'cards', 'aria-label': 'Channels'});
    const status = h('p', {class: 'muted', role: 'status'});

    const codeInput = h('input', {id: 'pair-code', name: 'code', required: true, maxlength: 6, autocomplete: 'off',
                                  spellcheck: 'false'});
    const pairForm = h('form', {class: 'inline-form', 'aria-label': 'Pair a chat'},
                       h('label', {for: 'pair-code'}, 'Pairing code'), codeInput,
                       h('button', {type: 'submit', class: 'button button-primary'}, 'Pair'));

    const kindSelect = h('select', {id: 'channel-kind', name: 'kind'},
                         ...Object.entries(KINDS).map(([value, label]) => h('option', {value}, label)));
    const tokenInput = h('input', {id: 'channel-token', name: 'token', type: 'password', required: true,
                                   autocomplete: 'off'});
    const addForm = h('form', {class: 'inline-form', 'aria-label': 'Add a channel'},
                      h('label', {for: 'channel-kind'}, 'Service'), kindSelect,
                      h('label', {for: 'channel-token'}, 'Bot token'), tokenInput,
                      h('button', {type: 'submit', class: 'button'}, 'Add channel'));

    root.append(h('div', {class: 'view-head'}, title,
                  h('a', {class: 'button', href: `/persona/${encodeURIComponent(personaId)}`, 'data-link': true},
                    'Back to chat')),
                status, list,
                h('section', {'aria-labelledby': 'pair-head'}, h('h2', {id: 'pair-head'}, 'Pair a chat'), pairForm),
                h('section', {'aria-labelledby': 'add-head'}, h('h2', {id: 'add-head'}, 'Add a channel'), addForm));

    // Runs one change with its form disabled; the list follows from the refreshed personas.
    const change = async (form, work, success) => {
        const controls = form.querySelectorAll('input, select, button');
        controls.forEach((c) => { c.disabled = true; });
        try {
            toast(success(await work()));
            form.reset?.();
        } catch (error) {
            toast(error.message, {kind: 'error'});
        } finally {
            controls.forEach((c) => { c.disabled = false; });
            ctx.refresh();
        }
    };
    pairForm.addEventListener('submit', (event) => {
        event.preventDefault();
        change(pairForm, () => api.pair(personaId, codeInput.value.trim()),
               (answer) => `Paired with chat ${answer?.channel?.name ?? ''}.`);
    });
    addForm.addEventListener('submit', (event) => {
        event.preventDefault();
        change(addForm, () => api.addChannel(personaId, kindSelect.value, tokenInput.value.trim()),
               () => `${KINDS[kindSelect.value]} channel added. Write to the bot to get a pairing code.`);
    });
    const onRemove = async (channel, button) => {
        const kind = KINDS[channel.type] ?? channel.type;
        const confirmed = await confirmDialog({title: `Remove the ${kind} chat?`,
                                               message: `She will no longer answer in chat ${channel.name}.`,
                                               confirmLabel: 'Remove', danger: true});
        if (!confirmed) {
            return;
        }
        button.disabled = true;
        try {
            await api.removeChannel(personaId, channel.name);
            toast(`${kind} chat ${channel.name} removed.`);
        } catch (error) {
            toast(error.message, {kind: 'error'});
        } finally {
            ctx.refresh();
        }
    };

    return ctx.watchPersonas((personas, error) => {
        const persona = personas.find((p) => p.id === personaId);
        title.textContent = persona ? `${persona.name}'s channels` : 'Channels';
        if (!persona) {
            list.replaceChildren();
            status.className = error ? 'error-text' : 'muted';
            status.textContent = error ?? 'Loading…';
            return;
        }
        const channels = persona.channels ?? [];
        list.replaceChildren(...channels.map((c) => channelItem(c, persona, onRemove)));
        status.className = 'muted';
        status.textContent = channels.length === 0 ? 'No chat channels yet: add a Telegram or Discord bot below.' : '';
    });
}
