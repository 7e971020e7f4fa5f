// The live activity feed: every signal from /ws/system, newest first, with model pulls
// folded into one line per model that shows its progress.

import {clear, formatBytes, formatTime, h} from '../lib/dom.js';
import {isFailure, isRoutine, personaIdOf, personaNameOf, PULL_PROGRESS, pullProgress, readableDetails, signalDate,
        summarize} from '../lib/signals.js';

// How many entries of each sort the feed keeps: routine ones have their own allowance, so that a burst of them never
// pushes out what a person looks for.
const LIMIT = {routine: 200, notable: 200};

export function mountActivity(root, ctx) {
    const showRoutine = h('input', {type: 'checkbox', id: 'feed-routine'});
    const onlyCurrent = h('input', {type: 'checkbox', id: 'feed-current', checked: true});
    const onlyLabel = h('label', {for: 'feed-current', class: 'check'}, onlyCurrent, ' Only this persona');
    const list = h('ol', {class: 'feed', id: 'feed-list', 'aria-live': 'off'});
    const empty = h('p', {class: 'muted feed-empty'}, 'Waiting for activity…');
    const pulls = new Map();  // model name -> feed item being updated in place

    clear(root).append(
        h('div', {class: 'panel-head'},
          h('h2', {id: 'activity-title'}, 'Activity'),
          h('div', {class: 'feed-filters'},
            h('label', {for: 'feed-routine', class: 'check', title: 'Thinking steps and record look-ups'},
              showRoutine, ' Routine signals'), onlyLabel)),
        empty, list);
    root.setAttribute('aria-labelledby', 'activity-title');

    const visible = (item) => {
        if (item.dataset.routine === 'true' && !showRoutine.checked) {
            return false;
        }
        const current = ctx.currentPersonaId();
        return !(current && onlyCurrent.checked && item.dataset.persona !== current);
    };
    const applyFilters = () => {
        onlyLabel.hidden = !ctx.currentPersonaId();
        for (const item of list.children) {
            item.hidden = !visible(item);
        }
        empty.hidden = [...list.children].some((item) => !item.hidden);
    };
    showRoutine.addEventListener('change', applyFilters);
    onlyCurrent.addEventListener('change', applyFilters);

    const describePersona = (frame) => {
        const name = personaNameOf(frame);
        if (name) {
            return name;
        }
        const id = personaIdOf(frame);
        return id ? ctx.personaName(id) ?? '' : '';
    };

    const pullItem = (frame) => {
        const p = pullProgress(frame);
        const key = p.model ?? '';
        let entry = pulls.get(key);
        if (!entry) {
            const bar = h('progress', {max: 1, 'aria-label': `Downloading ${key}`});
            const text = h('span', {class: 'feed-summary'});
            const item = h('li', {class: 'feed-item feed-pull', dataset: {persona: '', routine: 'false'}},
                           h('div', {class: 'feed-line'}, h('time', {}, formatTime(signalDate(frame))),
                             h('span', {class: 'badge badge-Message'}, 'Pull'),
                             h('strong', {}, `Downloading ${key}`)),
                           bar, text);
            entry = {item, bar, text};
            pulls.set(key, entry);
            list.prepend(item);
        }
        if (p.fraction === null) {
            entry.bar.removeAttribute('value');
        } else {
            entry.bar.value = p.fraction;
        }
        entry.text.textContent = p.total === null ? p.status
                                                  : `${p.status} — ${formatBytes(p.completed)} of ${formatBytes(p.total)}`;
        if (p.status === 'success') {
            entry.bar.value = 1;
            pulls.delete(key);
        }
        return entry.item;
    };

    const add = (frame) => {
        let item;
        if (frame.title === PULL_PROGRESS) {
            item = pullItem(frame);
        } else {
            const persona = describePersona(frame);
            const summary = summarize(frame);
            const more = h('details', {class: 'feed-more'}, h('summary', {}, 'Details'));
            more.addEventListener('toggle', () => {
                if (more.open && more.children.length === 1) {
                    const rows = readableDetails(frame.details ?? {});
                    // It may scroll: focusable, so the keyboard can scroll it too.
                    more.append(rows.length === 0
                        ? h('p', {class: 'feed-summary'}, 'Nothing more.')
                        : h('dl', {class: 'feed-details', tabindex: '0', 'aria-label': `Details of ${frame.title}`},
                            rows.map(([label, text]) => [h('dt', {}, label), h('dd', {}, text)])));
                }
            }, {once: false});
            item = h('li', {class: `feed-item${isFailure(frame) ? ' feed-failure' : ''}`,
                            dataset: {persona: personaIdOf(frame) ?? '', routine: String(isRoutine(frame))}},
                     h('div', {class: 'feed-line'},
                       h('time', {datetime: signalDate(frame).toISOString()}, formatTime(signalDate(frame))),
                       h('span', {class: `badge badge-${frame.type}`}, frame.type),
                       h('strong', {class: 'feed-title'}, frame.title),
                       persona ? h('span', {class: 'feed-persona'}, persona) : null),
                     summary ? h('p', {class: 'feed-summary'}, summary) : null,
                     frame.details && Object.keys(frame.details).length > 0 ? more : null);
            list.prepend(item);
        }
        item.hidden = !visible(item);
        if (!item.hidden) {
            empty.hidden = true;
        }
        const kept = {routine: 0, notable: 0};
        for (const entry of [...list.children]) {
            const sort = entry.dataset.routine === 'true' ? 'routine' : 'notable';
            kept[sort] += 1;
            if (kept[sort] > LIMIT[sort]) {
                entry.remove();
            }
        }
    };

    ctx.feed.addEventListener('signal', (event) => add(event.detail));
    ctx.onRoute(applyFilters);
    applyFilters();
}
