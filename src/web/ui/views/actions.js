// Start, stop, restart, sleep, bringing back and delete for one persona; shared by the list and the chat view.

import {api} from '../lib/api.js';
import {confirmDialog, h, toast} from '../lib/dom.js';
import {nightStep} from '../lib/signals.js';
import {feedDialog} from './feed.js';

// The control to focus once an action's bar has been built anew: the one that acted, else the one that took its
// place (Start for Stop and the other way round), else the first of the bar.
const SUCCESSORS = {stop: 'start', start: 'stop', revive: 'stop'};

function refocus(personaId, action) {
    if (document.activeElement && document.activeElement !== document.body && document.activeElement.isConnected) {
        return;  // the person moved on, or a dialog holds the focus
    }
    const bar = [...document.querySelectorAll('.actions[data-persona-id]')]
        .find((el) => el.dataset.personaId === personaId);
    const target = bar?.querySelector(`[data-action="${action}"]`) ??
                   bar?.querySelector(`[data-action="${SUCCESSORS[action]}"]`) ?? bar?.querySelector('button') ??
                   document.querySelector('main h1');
    target?.focus();
}

// The action under way for each persona, with the label its button shows. A bar is built anew whenever the list
// is refreshed (a signal of hers, the feed reconnecting), which can happen while a long action such as a night
// runs: the new bar must show the same busy state, and the action's end must settle whichever bar is shown then.
const busy = new Map();

function barsOf(personaId) {
    return [...document.querySelectorAll('.actions[data-persona-id]')]
        .filter((el) => el.dataset.personaId === personaId);
}

function showBusy(bar, personaId) {
    const state = busy.get(personaId);
    bar.querySelectorAll('button').forEach((b) => {
        b.disabled = Boolean(state);
        const label = b.dataset.label ?? b.textContent;
        b.dataset.label = label;
        if (state && b.dataset.action === state.action) {
            b.textContent = state.label;
            b.setAttribute('aria-busy', 'true');
        } else {
            b.textContent = label;
            b.removeAttribute('aria-busy');
        }
    });
}

function setBusy(personaId, state) {
    if (state) {
        busy.set(personaId, state);
    } else {
        busy.delete(personaId);
    }
    barsOf(personaId).forEach((bar) => showBusy(bar, personaId));
}

export function personaActions(persona, ctx, {onDone} = {}) {
    const bar = h('div', {class: 'actions', role: 'group', 'aria-label': `Actions for ${persona.name}`,
                          dataset: {personaId: persona.id}});
    const run = async (button, label, work, success) => {
        const action = button.dataset.action;
        setBusy(persona.id, {action, label});
        try {
            const answer = await work();
            toast(success(answer));
            await onDone?.(answer);
        } catch (error) {
            toast(error.message, {kind: 'error'});
        } finally {
            setBusy(persona.id, null);
        }
        // The bar is built anew with the list: the focus goes back to where the person acted.
        await ctx.refresh();
        refocus(persona.id, action);
    };

    const start = h('button', {type: 'button', class: 'button', dataset: {action: 'start'}}, 'Start');
    start.addEventListener('click', () => run(start, 'Starting…', () => api.start(persona.id),
        (a) => (a?.status === 'already running' ? `${persona.name} is already running.` : `${persona.name} started.`)));

    const stop = h('button', {type: 'button', class: 'button', dataset: {action: 'stop'}}, 'Stop');
    stop.addEventListener('click', () => run(stop, 'Stopping…', () => api.stop(persona.id),
        () => `${persona.name} stopped.`));

    const restart = h('button', {type: 'button', class: 'button', dataset: {action: 'restart'}}, 'Restart');
    restart.addEventListener('click', () => run(restart, 'Restarting…', () => api.restart(persona.id),
        () => `${persona.name} restarted.`));

    // The request stays open for the whole night: settling, filing the day, the diary, and a new morning.
    const sleep = h('button', {type: 'button', class: 'button', dataset: {action: 'sleep'},
                               title: 'Close her day now instead of at her nightly routine'}, 'Sleep now');
    // Her night's steps show on the button as their signals arrive.
    sleep.addEventListener('click', async () => {
        const onSignal = (event) => {
            const step = nightStep(event.detail, persona.id);
            if (step && busy.get(persona.id)?.action === 'sleep') {
                setBusy(persona.id, {action: 'sleep', label: `${step}…`});
            }
        };
        ctx.feed?.addEventListener('signal', onSignal);
        try {
            await run(sleep, 'Sleeping…', () => api.sleep(persona.id),
                      () => `${persona.name} slept and woke to a new morning.`);
        } finally {
            ctx.feed?.removeEventListener('signal', onSignal);
        }
    });

    // The request stays open while she thinks over every conversation of the export.
    const feed = h('button', {type: 'button', class: 'button', dataset: {action: 'feed'},
                              title: 'Give her your history with another assistant to learn from'}, 'Feed history');
    feed.addEventListener('click', async () => {
        if (await feedDialog(persona, ctx)) {
            await onDone?.();
            ctx.refresh();
        }
    });

    // A sick persona stepped out after her model kept failing; she comes back when her status is active again.
    const revive = h('button', {type: 'button', class: 'button button-primary', dataset: {action: 'revive'}},
                     'Bring back');
    revive.addEventListener('click', () => run(revive, 'Bringing back…',
        () => api.update(persona.id, {status: 'active'}), () => `${persona.name} is back.`));

    const remove = h('button', {type: 'button', class: 'button button-danger', dataset: {action: 'delete'}}, 'Delete');
    remove.addEventListener('click', async () => {
        const sure = await confirmDialog({
            title: `Delete ${persona.name}?`,
            message: `This removes ${persona.name}'s home with her memory and conversations. ` +
                     'Her diary file stays on disk and can bring her back with the recovery phrase.',
            confirmLabel: 'Delete',
            danger: true,
        });
        if (!sure) {
            return;
        }
        await run(remove, 'Deleting…', () => api.remove(persona.id), () => `${persona.name} was deleted.`);
    });

    // Fetched rather than linked, so that "no diary yet" shows as a message, not a JSON page.
    const diary = h('button', {type: 'button', class: 'button', dataset: {action: 'export'},
                               title: 'The encrypted diary, to bring her back with the recovery phrase'},
                    'Download diary');
    diary.addEventListener('click', () => run(diary, 'Preparing…', async () => {
        const blob = await api.exportDiary(persona.id);
        const url = URL.createObjectURL(blob);
        const link = h('a', {href: url, download: `${persona.id}.diary`, hidden: true});
        document.body.append(link);
        link.click();
        link.remove();
        setTimeout(() => URL.revokeObjectURL(url), 60000);
    }, () => `Saved ${persona.name}'s diary as ${persona.id}.diary.`));

    if (persona.running === null) {
        // The daemon is out of reach: nothing here would work.
        bar.append(diary, remove);
        bar.querySelectorAll('button').forEach((b) => { b.disabled = true; });
        return bar;
    }
    if (persona.status === 'sick') {
        bar.append(revive);
    } else if (persona.running) {
        bar.append(stop, restart, sleep, feed);
    } else {
        bar.append(start);
    }
    bar.append(diary, remove);
    showBusy(bar, persona.id);
    return bar;
}
