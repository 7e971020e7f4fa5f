// Element building without innerHTML: every text from the daemon (names, messages,
// signal details) goes in as a text node, so nothing a persona writes can become markup.

export function h(tag, props = {}, ...children) {
    const el = document.createElement(tag);
    for (const [key, value] of Object.entries(props ?? {})) {
        if (value === undefined || value === null || value === false) {
            continue;
        }
        if (key === 'class') {
            el.className = value;
        } else if (key === 'dataset') {
            Object.assign(el.dataset, value);
        } else if (key.startsWith('on') && typeof value === 'function') {
            el.addEventListener(key.slice(2).toLowerCase(), value);
        } else if (key in el && typeof value !== 'string') {
            el[key] = value;
        } else {
            el.setAttribute(key, value === true ? '' : String(value));
        }
    }
    append(el, children);
    return el;
}

function append(el, children) {
    for (const child of children) {
        if (child === undefined || child === null || child === false) {
            continue;
        }
        if (Array.isArray(child)) {
            append(el, child);
        } else if (child instanceof Node) {
            el.append(child);
        } else {
            el.append(document.createTextNode(String(child)));
        }
    }
}

export function clear(el) {
    while (el.firstChild) {
        el.firstChild.remove();
    }
    return el;
}

// A short-lived notice at the bottom of the screen; errors stay until dismissed.
export function toast(message, {kind = 'info', timeout = 5000} = {}) {
    const region = document.getElementById('toasts');
    if (!region) {
        return;
    }
    const close = h('button', {class: 'icon-button', type: 'button', 'aria-label': 'Dismiss'}, '×');
    const item = h('div', {class: `toast toast-${kind}`, role: kind === 'error' ? 'alert' : 'status'},
                   h('span', {}, message), close);
    close.addEventListener('click', () => item.remove());
    region.append(item);
    if (kind !== 'error') {
        setTimeout(() => item.remove(), timeout);
    }
}

// A modal yes/no question on a native <dialog>, which keeps focus inside and closes on Escape.
export function confirmDialog({title, message, confirmLabel = 'Confirm', danger = false}) {
    return new Promise((resolve) => {
        const cancel = h('button', {type: 'button', class: 'button'}, 'Cancel');
        const ok = h('button', {type: 'button', class: danger ? 'button button-danger' : 'button button-primary'},
                     confirmLabel);
        const heading = h('h2', {id: 'confirm-title'}, title);
        const dialog = h('dialog', {class: 'dialog', 'aria-labelledby': 'confirm-title'},
                         heading, h('p', {}, message), h('div', {class: 'dialog-actions'}, cancel, ok));
        const finish = (answer) => {
            dialog.close();
            dialog.remove();
            resolve(answer);
        };
        cancel.addEventListener('click', () => finish(false));
        ok.addEventListener('click', () => finish(true));
        dialog.addEventListener('cancel', (event) => {
            event.preventDefault();
            finish(false);
        });
        document.body.append(dialog);
        dialog.showModal();
        cancel.focus();
    });
}

const TIME_OPTIONS = {hour: '2-digit', minute: '2-digit', second: '2-digit'};
// One formatter for every bubble: toLocaleTimeString builds a new one per call, which made up most of the time a
// long chat took to open.
const TIME_FORMAT = new Intl.DateTimeFormat([], TIME_OPTIONS);

export function formatTime(date) {
    // The formatter throws on an invalid date, where toLocaleTimeString says so.
    return Number.isNaN(date.getTime()) ? date.toLocaleTimeString([], TIME_OPTIONS) : TIME_FORMAT.format(date);
}

export function formatBytes(n) {
    if (!Number.isFinite(n) || n <= 0) {
        return '0 B';
    }
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    const i = Math.min(units.length - 1, Math.floor(Math.log(n) / Math.log(1024)));
    return `${(n / 1024 ** i).toFixed(i === 0 ? 0 : 1)} ${units[i]}`;
}
