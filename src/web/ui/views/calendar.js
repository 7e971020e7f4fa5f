// A persona's calendar: what she keeps in her history and her destiny between two dates, in time order.

import {api} from '../lib/api.js';
import {calendarItems, defaultRange, validRange, wallClock} from '../lib/calendar.js';
import {h} from '../lib/dom.js';

const SECTION_LABELS = {history: 'Past', destiny: 'Ahead'};

function entry(item) {
    return h('li', {class: `card calendar-item calendar-${item.section}`},
             h('div', {class: 'card-head'},
               h('time', {datetime: item.time}, wallClock(item.time)),
               h('div', {class: 'badges'},
                 h('span', {class: 'badge'}, SECTION_LABELS[item.section]),
                 h('span', {class: 'badge'}, item.kind),
                 item.recurrence ? h('span', {class: 'badge'}, `repeats ${item.recurrence}`) : null)),
             h('p', {class: 'calendar-body'}, item.body));
}

export function mountCalendar(root, ctx, personaId) {
    const range = defaultRange();
    const title = h('h1', {}, 'Calendar');
    const start = h('input', {type: 'date', id: 'calendar-start', value: range.start, required: true});
    const end = h('input', {type: 'date', id: 'calendar-end', value: range.end, required: true});
    const status = h('p', {class: 'muted', role: 'status'});
    const list = h('ol', {class: 'cards', 'aria-label': 'Calendar entries'});
    const form = h('form', {class: 'calendar-range'},
                   h('label', {for: 'calendar-start'}, 'From'), start,
                   h('label', {for: 'calendar-end'}, 'until (not included)'), end,
                   h('button', {type: 'submit', class: 'button button-primary'}, 'Show'));
    root.append(h('div', {class: 'view-head'}, title,
                  h('a', {class: 'button', href: `/persona/${encodeURIComponent(personaId)}`, 'data-link': true},
                    'Back to chat')),
                form, status, list);

    let current = null;
    const load = async () => {
        if (!validRange(start.value, end.value)) {
            status.className = 'error-text';
            status.textContent = 'Pick two dates, the first not after the second.';
            return;
        }
        current?.abort();
        const controller = new AbortController();
        current = controller;
        status.className = 'muted';
        status.textContent = 'Loading…';
        try {
            const items = calendarItems(await api.calendar(personaId, start.value, end.value, controller.signal));
            if (controller.signal.aborted) {
                return;
            }
            list.replaceChildren(...items.map(entry));
            status.textContent = items.length === 0 ? 'Nothing kept between these dates.' : '';
        } catch (error) {
            if (error.name === 'AbortError') {
                return;
            }
            list.replaceChildren();
            status.className = 'error-text';
            status.textContent = error.message;
        }
    };
    form.addEventListener('submit', (event) => {
        event.preventDefault();
        load();
    });
    const stopWatching = ctx.watchPersonas(() => {
        const name = ctx.personaName(personaId);
        title.textContent = name ? `${name}'s calendar` : 'Calendar';
    });
    load();
    return () => {
        current?.abort();
        stopWatching();
    };
}
