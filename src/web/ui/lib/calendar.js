// The calendar view's DOM-free logic: the default range it opens on, and the daemon's grouped
// calendar answer laid out as one list in time order.

const HISTORY_GROUPS = ['conversation', 'schedule', 'reminder'];
const DESTINY_GROUPS = ['schedule', 'reminder'];

function dateText(date) {
    const pad = (n) => String(n).padStart(2, '0');
    return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

// A week from the local day of `now`, as the dates the calendar route takes (the end is excluded).
export function defaultRange(now = new Date()) {
    const start = new Date(now.getFullYear(), now.getMonth(), now.getDate());
    const end = new Date(start.getFullYear(), start.getMonth(), start.getDate() + 7);
    return {start: dateText(start), end: dateText(end)};
}

// Whether `start` and `end` (YYYY-MM-DD) make a range the route accepts: both dates, start not after end.
export function validRange(start, end) {
    const shaped = (text) => typeof text === 'string' && /^\d{4}-\d{2}-\d{2}$/.test(text);
    return shaped(start) && shaped(end) && start <= end;
}

// Every item of a calendar answer, oldest first: {time, section ('history' or 'destiny'), kind, body,
// recurrence}. Times sort by their wall-clock part, so a conversation's precise archiving time (which
// carries its UTC offset) falls among the zone-less entry times of the same day. Groups that are
// missing or not lists count as empty; items without text are left out.
export function calendarItems(answer) {
    const items = [];
    const collect = (section, groups) => {
        const source = answer?.[section];
        for (const kind of groups) {
            const list = Array.isArray(source?.[kind]) ? source[kind] : [];
            for (const item of list) {
                if (typeof item?.time !== 'string' || typeof item?.body !== 'string') {
                    continue;
                }
                items.push({time: item.time, section, kind, body: item.body,
                            recurrence: typeof item.recurrence === 'string' ? item.recurrence : null});
            }
        }
    };
    collect('history', HISTORY_GROUPS);
    collect('destiny', DESTINY_GROUPS);
    const wall = (time) => time.slice(0, 19);
    return items.sort((a, b) => (wall(a.time) < wall(b.time) ? -1 : wall(a.time) > wall(b.time) ? 1 : 0));
}

// "2026-04-17 09:00" for an item's time.
export function wallClock(time) {
    return time.slice(0, 16).replace('T', ' ');
}
