// Reading the frames of the live sockets: which persona a signal is about, a one-line
// summary for the activity feed, and the progress of a model pull. Free of the DOM so
// it can be tested on its own.

export const CHAT_TYPES = new Set(['chat_message', 'chat_audio', 'chat_image', 'chat_file']);
export const SIGNAL_TYPES = new Set(['Plan', 'Event', 'Message', 'Command', 'Tick', 'Tock', 'BrainFault',
                                     'CapabilityRun']);
// Routine signals, hidden from the feed unless asked for: the cognitive cycle's beat (many
// per message), the pieces of a model's streamed answer, and the record look-ups that every
// refresh of the dashboard itself causes.
const BRAIN_BEATS = new Set(['Tick', 'Tock']);
const LOOKUPS = new Set(['Listing personas', 'Personas list', 'No personas found', 'Finding persona',
                         'Persona found']);
const STREAM_CHUNK = / stream chunk received$/;

export function isRoutine(frame) {
    return BRAIN_BEATS.has(frame?.type) || LOOKUPS.has(frame?.title) || STREAM_CHUNK.test(frame?.title ?? '');
}

function isEmpty(value) {
    return value === null || value === undefined || value === '' ||
           (Array.isArray(value) && value.length === 0) ||
           (typeof value === 'object' && !Array.isArray(value) && Object.keys(value).length === 0);
}

// A signal's details as a person reads them: [label, text] rows, nested records flattened into
// "persona › name" labels, and empty fields (unset credentials, absent organs) left out.
export function readableDetails(details, prefix = '') {
    if (details === null || typeof details !== 'object' || Array.isArray(details)) {
        return isEmpty(details) ? [] : [[prefix || 'value', String(details)]];
    }
    const rows = [];
    for (const [key, value] of Object.entries(details)) {
        const label = prefix ? `${prefix} › ${key}` : key;
        if (isEmpty(value)) {
            continue;
        }
        if (typeof value === 'object' && !Array.isArray(value)) {
            rows.push(...readableDetails(value, label));
        } else if (Array.isArray(value)) {
            const simple = value.every((v) => v === null || typeof v !== 'object');
            rows.push([label, simple ? value.join(', ') : JSON.stringify(value)]);
        } else {
            rows.push([label, String(value)]);
        }
    }
    return rows;
}

export const PULL_PROGRESS = 'Model pull progress';

export function isChatFrame(frame) {
    return frame !== null && typeof frame === 'object' && CHAT_TYPES.has(frame.type);
}

export function isSignalFrame(frame) {
    return frame !== null && typeof frame === 'object' && SIGNAL_TYPES.has(frame.type) &&
           typeof frame.title === 'string';
}

// Signals carry the persona either as her record (safe form) under "persona" or as a bare
// "persona_id" (web messages, lookups).
export function personaIdOf(frame) {
    const details = frame?.details;
    if (!details || typeof details !== 'object') {
        return null;
    }
    const persona = details.persona;
    if (persona && typeof persona === 'object' && typeof persona.id === 'string') {
        return persona.id;
    }
    if (typeof details.persona_id === 'string') {
        return details.persona_id;
    }
    return null;
}

// The steps of a night, by the signal that starts each, as the person reads them while she sleeps.
const NIGHT_STEPS = new Map([
    ['Plan:Sleeping', 'Settling'],
    ['Tick:consolidate', 'Thinking over the day'],
    ['Tick:archive', 'Filing what she saw and heard'],
    ['Plan:Growing', 'Growing'],
    ['Plan:Fine-tuning', 'Training her model'],
    ['Plan:Saving diary', 'Writing her diary'],
    ['Plan:Waking', 'Waking'],
]);

// The night step `frame` starts for the persona `personaId`, or null for any other frame.
export function nightStep(frame, personaId) {
    if (!isSignalFrame(frame) || personaIdOf(frame) !== personaId) {
        return null;
    }
    return NIGHT_STEPS.get(`${frame.type}:${frame.title}`) ?? null;
}

export function personaNameOf(frame) {
    const persona = frame?.details?.persona;
    return persona && typeof persona === 'object' && typeof persona.name === 'string' ? persona.name : null;
}

// Signal times are integer nanoseconds since the epoch; JSON numbers of that size lose
// the last digits in JavaScript, which does not matter at millisecond resolution.
export function signalDate(frame) {
    const ns = Number(frame?.time);
    return Number.isFinite(ns) && ns > 0 ? new Date(ns / 1e6) : new Date();
}

export function isFailure(frame) {
    return frame.type === 'BrainFault' || /failed|error|crashed/i.test(frame.title ?? '') ||
           (frame.type === 'CapabilityRun' && ['error', 'failed'].includes(frame.details?.status));
}

function clip(text, limit = 140) {
    const s = String(text).replace(/\s+/g, ' ').trim();
    return s.length > limit ? `${s.slice(0, limit - 1)}…` : s;
}

function modelLabel(model) {
    if (typeof model === 'string') {
        return model;
    }
    if (model && typeof model === 'object' && typeof model.name === 'string') {
        return model.provider ? `${model.name} (${model.provider})` : model.name;
    }
    return null;
}

// The few details worth a glance, in the order a person would ask for them.
export function summarize(frame) {
    const d = frame?.details ?? {};
    if (frame.title === PULL_PROGRESS) {
        const p = pullProgress(frame);
        const pct = p.fraction === null ? '' : ` ${Math.round(p.fraction * 100)}%`;
        return clip(`${p.model ?? ''} ${p.status}${pct}`);
    }
    const parts = [];
    if (frame.type === 'CapabilityRun' && d.status) {
        parts.push(d.status);
    }
    if (d.reason) {
        parts.push(`reason: ${d.reason}`);
    }
    // `result`: how a step such as a night's growth ended, e.g. why it was skipped.
    const text = d.error ?? d.result ?? d.content ?? d.text ?? d.description ?? d.hint ?? d.branch;
    if (text !== undefined && text !== null && text !== '') {
        parts.push(typeof text === 'string' ? text : JSON.stringify(text));
    }
    const model = modelLabel(d.model);
    if (model && parts.length === 0) {
        parts.push(model);
    }
    if (Number.isInteger(d.pairs)) {
        parts.push(`${d.pairs} training pair${d.pairs === 1 ? '' : 's'}`);
    }
    return clip(parts.join(' — '));
}

// Progress of one "Model pull progress" message: the engine's status line, and the
// share done when the layer's size is known.
export function pullProgress(frame) {
    const d = frame?.details ?? {};
    const total = Number(d.total);
    const completed = Number(d.completed);
    const known = Number.isFinite(total) && total > 0 && Number.isFinite(completed);
    return {
        model: typeof d.model === 'string' ? d.model : modelLabel(d.model),
        status: typeof d.status === 'string' ? d.status : '',
        total: known ? total : null,
        completed: known ? completed : null,
        fraction: known ? Math.max(0, Math.min(1, completed / total)) : null,
    };
}

// The media route serves files of the persona's media directory by name; a conversation
// entry stores the absolute path, whose last component is that name.
export function mediaName(source) {
    if (typeof source !== 'string' || source === '') {
        return null;
    }
    const name = source.split(/[\\/]/).pop();
    return name === '' || name === '.' || name === '..' ? null : name;
}

// Media links come from the daemon's frames and are rendered as links and sources: only
// paths on this server (and the page's own blob: previews) are used, never another scheme
// or host.
export function safeMediaUrl(url) {
    if (typeof url !== 'string') {
        return null;
    }
    if (url.startsWith('blob:')) {
        return url;
    }
    return url.startsWith('/') && !url.startsWith('//') && !url.includes('\\') ? url : null;
}

const IMAGE_EXT = new Set(['png', 'jpg', 'jpeg', 'gif', 'webp']);
const AUDIO_EXT = new Set(['mp3', 'wav', 'ogg', 'oga', 'opus', 'm4a', 'aac', 'flac', 'webm']);

export function mediaKind(filename) {
    const ext = String(filename ?? '').split('.').pop().toLowerCase();
    if (IMAGE_EXT.has(ext)) {
        return 'image';
    }
    if (AUDIO_EXT.has(ext)) {
        return 'audio';
    }
    return 'file';
}
