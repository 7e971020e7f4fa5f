// The dashboard's entry: the live signal feed, the shared persona list, the theme and the
// routes of the single page (/, /new, /persona/{id}); every other path shows the list.

import {api} from './lib/api.js';
import {clear, confirmDialog} from './lib/dom.js';
import {icon} from './lib/icons.js';
import {isSignalFrame} from './lib/signals.js';
import {LiveSocket} from './lib/socket.js';
import {mountActivity} from './views/activity.js';
import {mountCalendar} from './views/calendar.js';
import {mountChannels} from './views/channels.js';
import {mountChat} from './views/chat.js';
import {mountCreate} from './views/create.js';
import {mountHealth} from './views/health.js';
import {mountKnowledge} from './views/knowledge.js';
import {mountList} from './views/list.js';
import {mountRestore} from './views/restore.js';
import {mountSettings} from './views/settings.js';

// Signals after which the persona list is likely to have changed.
const LIST_CHANGES = new Set(['Persona created', 'Persona deleted', 'Persona updated', 'Persona migrated',
                              'Persona became sick', 'Persona requested stop', 'Channel paired', 'Persona asleep']);

const main = document.getElementById('main');
const feed = new EventTarget();

// Whether the daemon can be reached: the system socket is the witness. Until it first opens the page assumes so.
const connection = {
    online: true,
    watchers: new Set(),
    set(online) {
        if (online === this.online) {
            return;
        }
        this.online = online;
        document.getElementById('offline-banner').hidden = online;
        this.watchers.forEach((fn) => fn(online));
        personas.notify();
    },
};

// The persona list, fetched once and shared by every view that shows personas.
const personas = {
    list: [],
    error: null,
    loaded: false,
    watchers: new Set(),
    timer: null,
    async load() {
        try {
            this.list = await api.personas();
            this.error = null;
        } catch (e) {
            this.error = e.message;
        }
        this.loaded = true;
        this.notify();
    },
    // What the views show: offline, whether a persona runs is not known (null).
    shown() {
        return connection.online ? this.list : this.list.map((p) => ({...p, running: null}));
    },
    notify() {
        const shown = this.shown();
        this.watchers.forEach((fn) => fn(shown, this.error));
    },
    // Resolves once the list is loaded again and every view has shown it. Calls close together share one load (a
    // signal often follows an action's own refresh): every caller waits for that load, none is left waiting.
    pending: null,
    refresh() {
        clearTimeout(this.timer);
        if (!this.pending) {
            let resolve;
            this.pending = new Promise((r) => { resolve = r; });
            this.pending.resolve = resolve;
        }
        const waiting = this.pending;
        this.timer = setTimeout(() => {
            this.pending = null;
            this.load().then(waiting.resolve);
        }, 150);
        return waiting;
    },
};

let leaveGuard = null;
let currentId = null;
let unmount = null;
const routeListeners = new Set();

const ctx = {
    feed,
    refresh: () => personas.refresh(),
    personasLoaded: () => personas.loaded,
    watchPersonas(fn) {
        personas.watchers.add(fn);
        if (personas.loaded) {
            fn(personas.shown(), personas.error);
        }
        return () => personas.watchers.delete(fn);
    },
    online: () => connection.online,
    watchConnection(fn) {
        connection.watchers.add(fn);
        fn(connection.online);
        return () => connection.watchers.delete(fn);
    },
    personaName: (id) => personas.list.find((p) => p.id === id)?.name ?? null,
    currentPersonaId: () => currentId,
    onRoute: (fn) => routeListeners.add(fn),
    navigate,
    // Asks before leaving a view that shows something that cannot be shown again.
    guardLeaving(message) {
        const beforeUnload = (event) => {
            event.preventDefault();
            event.returnValue = message;
        };
        window.addEventListener('beforeunload', beforeUnload);
        leaveGuard = {message, release: () => window.removeEventListener('beforeunload', beforeUnload)};
        const guard = leaveGuard;
        return () => {
            guard.release();
            if (leaveGuard === guard) {
                leaveGuard = null;
            }
        };
    },
};

// A persona's own pages, by the last segment of /persona/{id}/{page}.
const PERSONA_PAGES = {
    calendar: mountCalendar,
    channels: mountChannels,
    knowledge: mountKnowledge,
    health: mountHealth,
    settings: mountSettings,
};

function route(path) {
    const page = /^\/persona\/([^/]+)\/([a-z]+)\/?$/.exec(path);
    if (page && PERSONA_PAGES[page[2]]) {
        return {view: page[2], id: decodeURIComponent(page[1])};
    }
    const chat = /^\/persona\/([^/]+)\/?$/.exec(path);
    if (chat) {
        return {view: 'chat', id: decodeURIComponent(chat[1])};
    }
    if (path === '/new' || path === '/new/') {
        return {view: 'create'};
    }
    if (path === '/restore' || path === '/restore/') {
        return {view: 'restore'};
    }
    return {view: 'list'};
}

const TITLES = {create: 'New persona — Orvanta', restore: 'Bring a persona back — Orvanta'};
const NAV_VIEWS = {'/new': 'create', '/restore': 'restore'};

function render() {
    unmount?.();
    unmount = null;
    clear(main);
    main.className = 'main';
    const target = route(location.pathname);
    currentId = target.id ?? null;
    document.title = TITLES[target.view] ?? 'Orvanta';
    document.querySelectorAll('.nav a').forEach((a) => {
        const current = !target.id && (NAV_VIEWS[a.getAttribute('href')] ?? 'list') === target.view;
        if (current) {
            a.setAttribute('aria-current', 'page');
        } else {
            a.removeAttribute('aria-current');
        }
    });
    if (target.view === 'chat') {
        unmount = mountChat(main, ctx, target.id);
    } else if (PERSONA_PAGES[target.view]) {
        unmount = PERSONA_PAGES[target.view](main, ctx, target.id);
    } else if (target.view === 'create') {
        unmount = mountCreate(main, ctx);
    } else if (target.view === 'restore') {
        unmount = mountRestore(main, ctx);
    } else {
        unmount = mountList(main, ctx);
    }
    routeListeners.forEach((fn) => fn());
}

async function navigate(path, {replace = false} = {}) {
    if (leaveGuard) {
        const leave = await confirmDialog({title: 'Leave this page?', message: leaveGuard.message,
                                           confirmLabel: 'Leave', danger: true});
        if (!leave) {
            return;
        }
        leaveGuard.release();
        leaveGuard = null;
    }
    if (replace) {
        history.replaceState(null, '', path);
    } else if (path !== location.pathname) {
        history.pushState(null, '', path);
    }
    render();
    // A view that put the focus somewhere of its own (the chat's message box) keeps it.
    if (!main.contains(document.activeElement)) {
        main.focus({preventScroll: true});
    }
}

document.addEventListener('click', (event) => {
    const link = event.target.closest?.('a[data-link]');
    if (!link || event.defaultPrevented || event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey) {
        return;
    }
    event.preventDefault();
    navigate(link.getAttribute('href'));
});
window.addEventListener('popstate', () => render());

// Theme: follows the system until the person picks one; the choice is remembered.
const THEMES = ['system', 'light', 'dark'];
function applyTheme(theme) {
    if (theme === 'system') {
        delete document.documentElement.dataset.theme;
    } else {
        document.documentElement.dataset.theme = theme;
    }
    const button = document.getElementById('theme-toggle');
    if (button) {
        button.replaceChildren(icon({system: 'system', light: 'sun', dark: 'moon'}[theme]));
        button.setAttribute('aria-label', `Colour scheme: ${theme}. Change it.`);
        button.title = `Colour scheme: ${theme}`;
    }
}
let theme = localStorage.getItem('orvanta-theme') ?? 'system';
if (!THEMES.includes(theme)) {
    theme = 'system';
}
applyTheme(theme);
document.getElementById('theme-toggle')?.addEventListener('click', () => {
    theme = THEMES[(THEMES.indexOf(theme) + 1) % THEMES.length];
    localStorage.setItem('orvanta-theme', theme);
    applyTheme(theme);
});

// The live feed of every signal.
const live = document.getElementById('live-state');
const STATES = {connecting: 'Connecting…', open: 'Live', closed: 'Reconnecting…'};
new LiveSocket('/ws/system', {
    onFrame(frame) {
        if (!isSignalFrame(frame)) {
            return;
        }
        feed.dispatchEvent(new CustomEvent('signal', {detail: frame}));
        if (LIST_CHANGES.has(frame.title)) {
            personas.refresh();
        }
    },
    onState(state) {
        live.textContent = STATES[state];
        live.dataset.state = state;
        if (state === 'open') {
            connection.set(true);
            personas.refresh();  // catch up on what happened while the feed was away
        } else if (state === 'closed') {
            connection.set(false);
        }
    },
});

const build = typeof window.ORVANTA_BUILD === 'string' ? window.ORVANTA_BUILD : '';
document.getElementById('build').textContent = build ? `build ${build}` : '';

mountActivity(document.getElementById('activity'), ctx);
personas.load();
render();
