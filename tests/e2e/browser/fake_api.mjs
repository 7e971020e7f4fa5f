// A stand-in for the Orvanta daemon's web server, for developing and testing the dashboard
// without the real daemon. It listens on 127.0.0.1 only and speaks the same HTTP routes,
// error bodies, WebSocket frames and static-file rules the dashboard relies on, so it also
// documents what the page expects of the server:
//
//   GET  /, any other GET       index.html with window.ORVANTA_BUILD inserted before </head>
//   GET  /ui/..., /assets/...   static files; ETag = build id, Cache-Control revalidation, 304
//   GET  /api/config/providers, /api/personas, /api/persona/{id}/conversation, .../media/{name},
//        .../export (the diary as a download), .../calendar?start=&end= (two entries on the start day)
//   POST /api/persona/create, .../{start,stop,restart,delete,read,attach,hear,feed}
//   WS   /ws/system (signal frames), /ws/{id} (chat frames plus signal frames)
//
// The persona "thinks" by sending Tick/Tock signals and answers with fixed replies.
//
// Run on its own:  node tests/e2e/browser/fake_api.mjs [--port 5000]

import {createHash, randomUUID} from 'node:crypto';
import {mkdtempSync, promises as fs, rmSync} from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '../../..');
export const UI_DIR = path.join(ROOT, 'src/web/ui');
export const ASSETS_DIR = path.join(ROOT, 'assets');

const CONTENT_TYPES = {
    '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.mjs': 'text/javascript; charset=utf-8',
    '.css': 'text/css; charset=utf-8', '.json': 'application/json', '.svg': 'image/svg+xml', '.png': 'image/png',
    '.jpg': 'image/jpeg', '.jpeg': 'image/jpeg', '.gif': 'image/gif', '.webp': 'image/webp', '.ico': 'image/x-icon',
    '.mp3': 'audio/mpeg', '.wav': 'audio/wav', '.ogg': 'audio/ogg', '.oga': 'audio/ogg', '.opus': 'audio/ogg',
    '.webm': 'audio/webm', '.m4a': 'audio/mp4', '.aac': 'audio/aac', '.flac': 'audio/flac', '.pdf': 'application/pdf',
    '.txt': 'text/plain; charset=utf-8', '.md': 'text/markdown; charset=utf-8', '.csv': 'text/csv; charset=utf-8',
};

const IMAGE_EXT = ['.gif', '.jpeg', '.jpg', '.png', '.webp'];
const AUDIO_EXT = ['.aac', '.flac', '.m4a', '.mp3', '.oga', '.ogg', '.opus', '.wav', '.webm'];
const DOCUMENT_EXT = ['.csv', '.json', '.md', '.pdf', '.txt'];
const ACCEPTED = [...IMAGE_EXT, ...AUDIO_EXT, ...DOCUMENT_EXT].sort();

const PROVIDERS = {
    local: {url: 'http://127.0.0.1:11434'},
    anthropic: {url: 'https://api.anthropic.com'},
    gemini: {url: 'https://generativelanguage.googleapis.com'},
    openai: {url: 'https://api.openai.com/v1'},
    xai: {url: 'https://api.x.ai/v1'},
};
const ORGANS = ['imagination', 'mouth', 'eye', 'ear', 'teacher', 'researcher'];
// Models the fake local engine already has; any other local model is "pulled" first.
const LOCAL_MODELS = new Set(['llama3.2']);
const WORDS = ('orbit velvet candle harbor meadow silver lantern breeze copper willow ember canyon ' +
               'quartz maple river falcon cedar pepper glacier tundra saffron marble echo violet').split(' ');

class HttpError extends Error {
    constructor(status, detail) {
        super(typeof detail === 'string' ? detail : 'validation failed');
        this.status = status;
        this.detail = detail;
    }
}

// ---------------------------------------------------------------- WebSocket (RFC 6455, text frames)

function acceptKey(key) {
    return createHash('sha1').update(`${key}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64');
}

function encodeFrame(opcode, payload) {
    const body = Buffer.from(payload);
    let head;
    if (body.length < 126) {
        head = Buffer.from([0x80 | opcode, body.length]);
    } else if (body.length < 65536) {
        head = Buffer.alloc(4);
        head[0] = 0x80 | opcode;
        head[1] = 126;
        head.writeUInt16BE(body.length, 2);
    } else {
        head = Buffer.alloc(10);
        head[0] = 0x80 | opcode;
        head[1] = 127;
        head.writeBigUInt64BE(BigInt(body.length), 2);
    }
    return Buffer.concat([head, body]);
}

class WsConnection {
    constructor(socket, onClose) {
        this.socket = socket;
        this.open = true;
        this.buffer = Buffer.alloc(0);
        const close = () => {
            if (this.open) {
                this.open = false;
                onClose(this);
            }
        };
        socket.on('data', (chunk) => this.receive(chunk));
        socket.on('close', close);
        socket.on('error', close);
    }

    // Frames from the browser mean nothing to the server; only close and ping are answered.
    receive(chunk) {
        this.buffer = Buffer.concat([this.buffer, chunk]);
        while (this.buffer.length >= 2) {
            const opcode = this.buffer[0] & 0x0f;
            let length = this.buffer[1] & 0x7f;
            let offset = 2;
            if (length === 126) {
                if (this.buffer.length < 4) {
                    return;
                }
                length = this.buffer.readUInt16BE(2);
                offset = 4;
            } else if (length === 127) {
                if (this.buffer.length < 10) {
                    return;
                }
                length = Number(this.buffer.readBigUInt64BE(2));
                offset = 10;
            }
            const masked = (this.buffer[1] & 0x80) !== 0;
            const total = offset + (masked ? 4 : 0) + length;
            if (this.buffer.length < total) {
                return;
            }
            const mask = masked ? this.buffer.subarray(offset, offset + 4) : null;
            const payload = Buffer.from(this.buffer.subarray(total - length, total));
            if (mask) {
                for (let i = 0; i < payload.length; i++) {
                    payload[i] ^= mask[i % 4];
                }
            }
            this.buffer = this.buffer.subarray(total);
            if (opcode === 0x8) {
                this.write(0x8, payload.subarray(0, 2));
                this.socket.end();
                return;
            }
            if (opcode === 0x9) {
                this.write(0xa, payload);
            }
        }
    }

    write(opcode, payload) {
        if (this.open && !this.socket.destroyed) {
            this.socket.write(encodeFrame(opcode, payload));
        }
    }

    send(text) {
        this.write(0x1, text);
    }

    close() {
        this.write(0x8, Buffer.from([0x03, 0xe8]));
        this.socket.end();
    }
}

// ---------------------------------------------------------------- multipart/form-data

function parseMultipart(body, contentType) {
    const match = /boundary=(?:"([^"]+)"|([^;]+))/i.exec(contentType ?? '');
    if (!match) {
        throw new HttpError(422, [{loc: ['body'], msg: 'Expected a multipart form', type: 'value_error'}]);
    }
    const boundary = Buffer.from(`--${match[1] ?? match[2]}`);
    const parts = {};
    let start = body.indexOf(boundary);
    while (start !== -1) {
        const headerStart = start + boundary.length + 2;  // past the boundary and CRLF
        const next = body.indexOf(boundary, headerStart);
        if (next === -1) {
            break;
        }
        const headerEnd = body.indexOf('\r\n\r\n', headerStart);
        if (headerEnd === -1 || headerEnd > next) {
            break;
        }
        const headers = body.subarray(headerStart, headerEnd).toString('utf8');
        const content = body.subarray(headerEnd + 4, next - 2);  // minus the CRLF before the boundary
        const name = /name="([^"]*)"/i.exec(headers)?.[1];
        const filename = /filename="([^"]*)"/i.exec(headers)?.[1];
        if (name !== undefined) {
            parts[name] = filename === undefined ? content.toString('utf8') : {filename, data: content};
        }
        start = next;
    }
    return parts;
}

// ---------------------------------------------------------------- helpers

// Like the daemon, refuse state-changing requests and socket handshakes from another
// origin; a browser sends no Origin or its own for the dashboard's requests.
function foreignOrigin(req) {
    const origin = req.headers.origin;
    if (!origin) {
        return false;
    }
    try {
        return new URL(origin).host !== req.headers.host;
    } catch {
        return true;
    }
}

function stamp() {
    const d = new Date();
    const p = (n) => String(n).padStart(2, '0');
    return `${d.getFullYear()}${p(d.getMonth() + 1)}${p(d.getDate())}-${p(d.getHours())}${p(d.getMinutes())}` +
           `${p(d.getSeconds())}`;
}

function localIso() {
    const d = new Date();
    const off = -d.getTimezoneOffset();
    const p = (n) => String(Math.trunc(Math.abs(n))).padStart(2, '0');
    const local = new Date(d.getTime() + off * 60000).toISOString().replace('Z', '');
    return `${local}${off >= 0 ? '+' : '-'}${p(off / 60)}:${p(off % 60)}`;
}

// A short sine tone as a WAV file: the fake persona's "voice".
function toneWav(seconds = 0.4, hz = 440) {
    const rate = 8000;
    const samples = Math.floor(rate * seconds);
    const buf = Buffer.alloc(44 + samples * 2);
    buf.write('RIFF', 0);
    buf.writeUInt32LE(36 + samples * 2, 4);
    buf.write('WAVEfmt ', 8);
    buf.writeUInt32LE(16, 16);
    buf.writeUInt16LE(1, 20);
    buf.writeUInt16LE(1, 22);
    buf.writeUInt32LE(rate, 24);
    buf.writeUInt32LE(rate * 2, 28);
    buf.writeUInt16LE(2, 32);
    buf.writeUInt16LE(16, 34);
    buf.write('data', 36);
    buf.writeUInt32LE(samples * 2, 40);
    for (let i = 0; i < samples; i++) {
        buf.writeInt16LE(Math.round(Math.sin((2 * Math.PI * hz * i) / rate) * 8000), 44 + i * 2);
    }
    return buf;
}

function safeModel(model) {
    return model ? {name: model.name, provider: model.provider, api_key: model.api_key ? '***' : '', url: model.url}
                 : null;
}

function modelView(model) {
    return model ? {name: model.name, provider: model.provider, url: model.url} : null;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---------------------------------------------------------------- the fake daemon

export async function startFakeApi({port = 0, build = 'dev', thinkMs = 250} = {}) {
    const home = mkdtempSync(path.join(os.tmpdir(), 'orvanta-fake-'));
    const personas = new Map();  // id -> {record, running, conversation, media}
    const sockets = new Map();   // key -> Set<WsConnection>; system sockets under '#system'
    const hubs = new Map();      // persona id -> Set<WsConnection> subscribed to her chat
    const SYSTEM = '#system';
    const log = [];              // every signal frame sent, for tests

    const safeRecord = (record) => ({
        id: record.id, name: record.name, thinking: safeModel(record.thinking), version: 'v1',
        base_model: record.base_model, birthday: record.birthday, status: record.status, idle_timeout: 3600,
        ...Object.fromEntries(ORGANS.map((o) => [o, safeModel(record[o])])),
        channels: record.channels.map((c) => ({...c, credentials: c.credentials ? '***' : ''})),
    });

    const broadcast = (text) => {
        for (const set of sockets.values()) {
            for (const ws of set) {
                ws.send(text);
            }
        }
    };
    const signal = (type, title, details = {}) => {
        const frame = {type, title, time: Date.now() * 1e6, details};
        log.push(frame);
        broadcast(JSON.stringify(frame));
    };
    const chat = (id, frame) => {
        for (const ws of hubs.get(id) ?? []) {
            const {type, ...rest} = frame;
            ws.send(JSON.stringify({type, persona_id: id, ...rest}));
        }
    };

    const served = (id) => {
        const p = personas.get(id);
        if (!p || !p.running) {
            throw new HttpError(409, 'Persona is not active.');
        }
        return p;
    };
    const find = (id) => {
        const p = personas.get(id);
        if (!p) {
            signal('Event', 'Persona not found', {persona_id: id});
            throw new HttpError(404, 'Persona not found.');
        }
        return p;
    };

    const personaView = (p) => ({
        id: p.record.id, name: p.record.name, base_model: p.record.base_model, birthday: p.record.birthday,
        running: p.running, status: p.record.status,
        thinking: {...modelView(p.record.thinking), name: p.record.base_model || p.record.thinking.name},
        ...Object.fromEntries(ORGANS.map((o) => [o, modelView(p.record[o])])),
        channels: p.record.channels.map((c) => ({type: c.type, name: c.name, verified: Boolean(c.verified_at)})),
    });

    const persona = (p) => ({persona: safeRecord(p.record)});

    // The cognitive cycle, reduced to its signals: each step is a Tick, a pause, a Tock.
    const think = async (p, steps = ['realize', 'recognize', 'decide']) => {
        for (const step of steps) {
            signal('Tick', step, persona(p));
            await sleep(thinkMs);
            signal('Tock', step, persona(p));
        }
    };
    const say = (p, content, extra = {}) => {
        p.conversation.push({role: 'persona', content, channel: {type: 'web', name: p.record.id}, time: localIso(),
                             ...extra});
    };
    const remember = (p, entry) => p.conversation.push({channel: {type: 'web', name: p.record.id}, time: localIso(),
                                                         ...entry});
    const mediaUrl = (id, file) => `/api/persona/${id}/media/${path.basename(file)}`;
    const storeMedia = async (p, name, bytes) => {
        await fs.mkdir(p.media, {recursive: true});
        let file = path.join(p.media, name);
        for (let n = 1; await fs.stat(file).then(() => true, () => false); n++) {
            const ext = path.extname(name);
            file = path.join(p.media, `${path.basename(name, ext)}-${n}${ext}`);
        }
        await fs.writeFile(file, bytes);
        return file;
    };

    const prepare = async (prefix, body) => {
        const name = body[`${prefix}_model`] ?? '';
        let provider = body[`${prefix}_provider`] ?? null;
        if (provider === '' || provider === 'local') {
            provider = null;
        }
        const key = provider ?? 'local';
        const url = body[`${prefix}_url`] || PROVIDERS[key]?.url || null;
        const model = {name, provider, api_key: body[`${prefix}_api_key`] ?? null, url};
        signal('Plan', 'Preparing environment', {model: name, provider});
        if (provider !== null && !(provider in PROVIDERS)) {
            signal('Event', 'Environment preparation failed', {model: name, reason: 'model'});
            throw new HttpError(400, `Environment preparation failed: Unsupported provider '${provider}'`);
        }
        if (provider !== null && name === '') {
            signal('Event', 'Environment preparation failed', {reason: 'no_model'});
            throw new HttpError(400, 'A model name is required when using a remote provider.');
        }
        if (provider === null && name === '') {
            model.name = [...LOCAL_MODELS][0];
        }
        if (provider === null && !LOCAL_MODELS.has(model.name)) {
            // A pull, as the engine streams it: a manifest, one layer in parts, success.
            const total = 4_200_000_000;
            signal('Message', 'Model pull progress', {model: model.name, status: 'pulling manifest'});
            for (let part = 1; part <= 5; part++) {
                await sleep(thinkMs);
                signal('Message', 'Model pull progress', {model: model.name, status: 'pulling 6a0746a1ec1a',
                                                          total, completed: (total * part) / 5});
            }
            signal('Message', 'Model pull progress', {model: model.name, status: 'success'});
            LOCAL_MODELS.add(model.name);
        }
        signal('Plan', 'Checking model', {model: safeModel(model)});
        if (provider !== null && (!model.api_key || model.api_key === 'bad')) {
            signal('Event', 'Model check failed', {model: model.name, reason: 'model', error: 'Invalid API key'});
            signal('Event', 'Environment preparation failed', {model: safeModel(model)});
            throw new HttpError(400, 'Environment preparation failed: Invalid API key');
        }
        signal('Event', 'Environment ready', {model: safeModel(model), provider});
        return model;
    };

    const requireJsonObject = (body) => {
        if (body === null || typeof body !== 'object' || Array.isArray(body)) {
            throw new HttpError(422, [{loc: ['body'], msg: 'Input should be a valid dictionary', type: 'dict_type'}]);
        }
    };
    const requireStrings = (body, fields) => {
        const errors = fields.filter((f) => typeof body[f] !== 'string').map((f) => ({
            loc: ['body', f], msg: body[f] === undefined ? 'Field required' : 'Input should be a valid string',
            type: body[f] === undefined ? 'missing' : 'string_type'}));
        if (errors.length > 0) {
            throw new HttpError(422, errors);
        }
    };

    const routes = [
        ['GET', /^\/api\/config\/providers$/, async () => PROVIDERS],
        ['GET', /^\/api\/personas$/, async () => {
            signal('Plan', 'Listing personas', {});
            const list = [...personas.values()];
            signal('Event', 'Personas list', {personas: list.map((p) => safeRecord(p.record))});
            return {personas: list.map(personaView)};
        }],
        ['POST', /^\/api\/persona\/create$/, async ({json}) => {
            const body = json();
            requireJsonObject(body);
            requireStrings(body, ['name', 'thinking_model']);
            const thinking = await prepare('thinking', body);
            const organs = {};
            for (const organ of ORGANS) {
                if (body[`${organ}_model`]) {
                    organs[organ] = await prepare(organ, body);
                }
            }
            const channels = [];
            for (const kind of ['telegram', 'discord']) {
                if (body[`${kind}_token`]) {
                    channels.push({type: kind, name: '', credentials: {token: body[`${kind}_token`]}, verified_at: null});
                }
            }
            const id = randomUUID();
            const local = thinking.provider === null;
            const record = {
                id, name: body.name, base_model: local ? thinking.name : '',
                thinking: local ? {...thinking, name: `orvanta-${randomUUID()}`} : thinking,
                birthday: new Date().toISOString().slice(0, 10), status: 'active', channels,
                ...Object.fromEntries(ORGANS.map((o) => [o, organs[o] ?? null])),
            };
            signal('Plan', 'Creating persona', {name: body.name, thinking: safeModel(record.thinking)});
            const p = {record, running: false, conversation: [], media: path.join(home, id, 'media')};
            personas.set(id, p);
            // Creation writes the first diary; here a stand-in token, enough for the download.
            p.diary = await storeMedia({media: path.join(home, 'diaries')}, `${id}.diary`,
                                       Buffer.from(`gAAAAA-fake-diary-of-${id}`));
            const phrase = Array.from({length: 24}, (_, i) => WORDS[(i * 7 + id.charCodeAt(i)) % WORDS.length]);
            signal('Event', 'Persona created', persona(p));
            p.running = true;
            hubs.set(id, hubs.get(id) ?? new Set());
            say(p, `Hello! I'm ${record.name}. I just came alive — what's your name?`);
            return {persona: safeRecord(record), recovery_phrase: phrase.join(' ')};
        }],
        ['GET', /^\/api\/persona\/([^/]+)\/export$/, async ({params: [id]}) => {
            const p = personas.get(id);
            if (!p?.diary) {
                throw new HttpError(404, 'No diary file yet — wait until the persona\'s first nightly sleep.');
            }
            return {file: p.diary, download: `${id}.diary`};
        }],
        ['GET', /^\/api\/persona\/([^/]+)\/calendar$/, async ({params: [id], query}) => {
            find(id);
            const start = query.get('start');
            const end = query.get('end');
            const missing = ['start', 'end'].filter((name) => query.get(name) === null);
            if (missing.length > 0) {
                throw new HttpError(422, missing.map((name) => ({loc: ['query', name], msg: 'Field required',
                                                                 type: 'missing'})));
            }
            const date = /^\d{4}-\d{2}-\d{2}$/;
            if (!date.test(start) || !date.test(end)) {
                throw new HttpError(400, 'start and end must be ISO dates');
            }
            if (start > end) {
                throw new HttpError(400, 'start must not be after end');
            }
            return {start, end,
                    history: {conversation: [{time: `${start}T00:01:38.564000+02:00`, body: 'We talked about the boat.'}],
                              schedule: [], reminder: []},
                    destiny: {schedule: [{time: `${start}T15:30:00`, body: 'Sail out.', recurrence: 'weekly'}],
                              reminder: []}};
        }],
        ['GET', /^\/api\/persona\/([^/]+)\/conversation$/, async ({params: [id]}) => {
            const p = find(id);
            return {messages: p.conversation};
        }],
        ['GET', /^\/api\/persona\/([^/]+)\/media\/([^/]+)$/, async ({params: [id, name]}) => {
            const dir = path.resolve(home, id, 'media');
            const file = path.resolve(dir, name);
            const rel = path.relative(dir, file);
            const inside = rel !== '' && !rel.startsWith('..') && !path.isAbsolute(rel);
            const stat = inside ? await fs.stat(file).catch(() => null) : null;
            if (!stat?.isFile()) {
                throw new HttpError(404, 'File not found.');
            }
            return {file};
        }],
        ['POST', /^\/api\/persona\/([^/]+)\/start$/, async ({params: [id]}) => {
            const p = personas.get(id);
            if (p?.running) {
                return {status: 'already running'};
            }
            find(id).running = true;
            hubs.set(id, hubs.get(id) ?? new Set());
            return {status: 'started'};
        }],
        ['POST', /^\/api\/persona\/([^/]+)\/stop$/, async ({params: [id]}) => {
            const p = personas.get(id);
            if (!p?.running) {
                throw new HttpError(404, 'Persona is not running.');
            }
            p.running = false;
            return {status: 'stopped'};
        }],
        ['POST', /^\/api\/persona\/([^/]+)\/restart$/, async ({params: [id]}) => {
            const p = find(id);
            // A served persona is served again only when active; a stopped one is added whatever its status.
            p.running = p.record.status === 'active' || !p.running;
            hubs.set(id, hubs.get(id) ?? new Set());
            return {status: 'restarted'};
        }],
        ['POST', /^\/api\/persona\/([^/]+)\/delete$/, async ({params: [id]}) => {
            const p = find(id);
            signal('Plan', 'Deleting persona', persona(p));
            personas.delete(id);
            await fs.rm(path.join(home, id), {recursive: true, force: true});
            signal('Event', 'Persona deleted', persona(p));
            return null;
        }],
        ['POST', /^\/api\/persona\/([^/]+)\/read$/, async ({params: [id], json}) => {
            const p = served(id);
            const body = json();
            requireJsonObject(body);
            requireStrings(body, ['message']);
            signal('Message', 'Web message received', {persona_id: id, content: body.message});
            remember(p, {role: 'person', content: body.message});
            (async () => {
                await think(p);
                const reply = `I heard you: “${body.message}”`;
                chat(id, {type: 'chat_message', content: reply});
                say(p, reply);
                signal('Event', 'Said', {...persona(p), content: reply, channel: {type: 'web', name: id}});
            })();
            return {status: 'received'};
        }],
        ['POST', /^\/api\/persona\/([^/]+)\/attach$/, async ({params: [id], form}) => {
            const p = served(id);
            const parts = form();
            const upload = parts.file;
            if (!upload || typeof upload === 'string') {
                throw new HttpError(422, [{loc: ['body', 'file'], msg: 'Field required', type: 'missing'}]);
            }
            const ext = path.extname(upload.filename).toLowerCase();
            if (!ACCEPTED.includes(ext)) {
                throw new HttpError(415, `No perception capability for ${ext || 'unknown'}. Accepted: ` +
                                         `${ACCEPTED.join(', ')}.`);
            }
            const caption = typeof parts.caption === 'string' ? parts.caption : '';
            const stored = await storeMedia(p, `upload-${stamp()}${ext}`, upload.data);
            signal('Message', 'Web media received', {persona_id: id, content: caption, attachment_path: stored});
            remember(p, {role: 'person', content: caption, media: {source: stored, caption}});
            (async () => {
                await think(p);
                if (IMAGE_EXT.includes(ext)) {
                    // She "draws" her own copy of the picture and sends it back.
                    const drawing = await storeMedia(p, `drawing-${stamp()}${ext}`, upload.data);
                    const description = 'your picture, framed';
                    chat(id, {type: 'chat_image', url: mediaUrl(id, drawing), content: description});
                    say(p, '', {media: {source: drawing, caption: description}, description});
                    signal('Event', 'Drew', {...persona(p), content: description, source: drawing});
                } else {
                    const reply = `Thank you for ${upload.filename}.`;
                    chat(id, {type: 'chat_file', url: mediaUrl(id, stored), filename: path.basename(stored),
                              content: reply});
                    say(p, reply, {media: {source: stored, caption: reply}});
                }
            })();
            return {status: 'received'};
        }],
        // The export is read whole (not JSON or not an array: the daemon's refusal); each conversation is "thought
        // over" with a consolidate Tick and Tock before the answer.
        ['POST', /^\/api\/persona\/([^/]+)\/feed$/, async ({params: [id], form}) => {
            const p = served(id);
            const parts = form();
            const upload = parts.history;
            if (!upload || typeof upload === 'string' || typeof parts.source !== 'string') {
                throw new HttpError(422, [{loc: ['body', upload ? 'source' : 'history'], msg: 'Field required',
                                           type: 'missing'}]);
            }
            signal('Plan', 'Feeding persona', {...persona(p), source: parts.source});
            let conversations;
            try {
                conversations = JSON.parse(upload.data.toString('utf8'));
            } catch {
                conversations = null;
            }
            if (!Array.isArray(conversations)) {
                signal('Event', 'Persona feeding failed', {...persona(p), reason: 'external_data'});
                throw new HttpError(400, 'Could not parse the external data. Please check the file format.');
            }
            for (let i = 0; i < conversations.length; i += 1) {
                await think(p, ['consolidate']);
            }
            signal('Event', 'Persona fed', {...persona(p), source: parts.source});
            return persona(p);
        }],
        ['POST', /^\/api\/persona\/([^/]+)\/hear$/, async ({params: [id], form}) => {
            const p = served(id);
            const parts = form();
            const upload = parts.audio;
            if (!upload || typeof upload === 'string') {
                throw new HttpError(422, [{loc: ['body', 'audio'], msg: 'Field required', type: 'missing'}]);
            }
            const stored = await storeMedia(p, `voice-in-${stamp()}${path.extname(upload.filename) || '.webm'}`,
                                            upload.data);
            signal('Message', 'Web media received', {persona_id: id, content: '', attachment_path: stored});
            remember(p, {role: 'person', content: '', media: {source: stored, caption: ''}});
            (async () => {
                await think(p);
                const voice = await storeMedia(p, `voice-${stamp()}.wav`, toneWav());
                const text = 'I heard your voice.';
                chat(id, {type: 'chat_audio', url: mediaUrl(id, voice), content: text});
                say(p, text, {media: {source: voice, caption: text}});
                signal('Event', 'Spoke', {...persona(p), content: text, source: voice});
            })();
            return {status: 'received'};
        }],
    ];

    // Static trees with build-id revalidation; the index page with the build id inserted.
    const serveStatic = async (req, res, dir, rest) => {
        let file = path.resolve(dir, `.${decodeURIComponent(rest || '/')}`);
        const rel = path.relative(dir, file);
        if (rel.startsWith('..') || path.isAbsolute(rel)) {
            return sendJson(res, 404, {detail: 'Not Found'});
        }
        let stat = await fs.stat(file).catch(() => null);
        if (stat?.isDirectory()) {
            file = path.join(file, 'index.html');
            stat = await fs.stat(file).catch(() => null);
        }
        const headers = {'ETag': build, 'Cache-Control': 'no-cache, must-revalidate'};
        if (!stat?.isFile()) {
            res.writeHead(404, {...headers, 'Content-Type': 'application/json'});
            return res.end(JSON.stringify({detail: 'Not Found'}));
        }
        if (req.headers['if-none-match'] === build) {
            res.writeHead(304, headers);
            return res.end();
        }
        const type = CONTENT_TYPES[path.extname(file).toLowerCase()] ?? 'application/octet-stream';
        res.writeHead(200, {...headers, 'Content-Type': type});
        return res.end(await fs.readFile(file));
    };
    const serveIndex = async (res) => {
        const page = await fs.readFile(path.join(UI_DIR, 'index.html'), 'utf8');
        const script = `<script>window.ORVANTA_BUILD = '${build}';</script></head>`;
        res.writeHead(200, {'Content-Type': 'text/html; charset=utf-8'});
        res.end(page.replace('</head>', script));
    };
    const sendJson = (res, status, body) => {
        res.writeHead(status, {'Content-Type': 'application/json'});
        res.end(JSON.stringify(body));
    };

    const server = http.createServer(async (req, res) => {
        const url = new URL(req.url, 'http://localhost');
        const chunks = [];
        for await (const chunk of req) {
            chunks.push(chunk);
        }
        const raw = Buffer.concat(chunks);
        if (req.method !== 'GET' && req.method !== 'HEAD' && foreignOrigin(req)) {
            return sendJson(res, 403, {detail: 'Forbidden origin'});
        }
        try {
            if (url.pathname === '/assets' || url.pathname.startsWith('/assets/')) {
                return await serveStatic(req, res, ASSETS_DIR, url.pathname.slice('/assets'.length));
            }
            if (url.pathname === '/ui' || url.pathname.startsWith('/ui/')) {
                return await serveStatic(req, res, UI_DIR, url.pathname.slice('/ui'.length));
            }
            for (const [method, pattern, handler] of routes) {
                const m = pattern.exec(url.pathname);
                if (!m) {
                    continue;
                }
                if (method !== req.method) {
                    continue;
                }
                const params = m.slice(1).map(decodeURIComponent);
                const json = () => {
                    try {
                        return JSON.parse(raw.toString('utf8'));
                    } catch {
                        throw new HttpError(422, [{loc: ['body'], msg: 'JSON decode error', type: 'json_invalid'}]);
                    }
                };
                const form = () => parseMultipart(raw, req.headers['content-type']);
                const result = await handler({params, json, form, query: url.searchParams});
                if (result && typeof result === 'object' && 'file' in result) {
                    const headers = {'Content-Type': result.download ? 'application/octet-stream'
                        : CONTENT_TYPES[path.extname(result.file).toLowerCase()] ?? 'application/octet-stream'};
                    if (result.download) {
                        headers['Content-Disposition'] = `attachment; filename="${result.download}"`;
                    }
                    res.writeHead(200, headers);
                    return res.end(await fs.readFile(result.file));
                }
                return sendJson(res, 200, result);
            }
            if (req.method === 'GET') {
                return await serveIndex(res);
            }
            return sendJson(res, 405, {detail: 'Method Not Allowed'});
        } catch (error) {
            if (error instanceof HttpError) {
                return sendJson(res, error.status, {detail: error.detail});
            }
            return sendJson(res, 500, {detail: `${error.name}: ${error.message}`});
        }
    });

    server.on('upgrade', (req, socket) => {
        const url = new URL(req.url, 'http://localhost');
        const m = /^\/ws\/([^/]+)$/.exec(url.pathname);
        const key = req.headers['sec-websocket-key'];
        if (!m || !key) {
            socket.end('HTTP/1.1 404 Not Found\r\n\r\n');
            return;
        }
        if (foreignOrigin(req)) {
            socket.end('HTTP/1.1 403 Forbidden\r\n\r\n');
            return;
        }
        socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
                     `Sec-WebSocket-Accept: ${acceptKey(key)}\r\n\r\n`);
        socket.setNoDelay(true);
        const id = decodeURIComponent(m[1]);
        const system = id === 'system';
        const registryKey = system ? SYSTEM : id;
        // Chat frames reach a socket only when the persona was served as it opened.
        const hub = !system && personas.get(id)?.running ? hubs.get(id) : null;
        const ws = new WsConnection(socket, (gone) => {
            sockets.get(registryKey)?.delete(gone);
            if (sockets.get(registryKey)?.size === 0) {
                sockets.delete(registryKey);
            }
            hub?.delete(gone);
        });
        if (!sockets.has(registryKey)) {
            sockets.set(registryKey, new Set());
        }
        sockets.get(registryKey).add(ws);
        hub?.add(ws);
    });

    await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
    const address = server.address();
    return {
        url: `http://127.0.0.1:${address.port}`,
        signals: log,
        personas,
        signal,
        async close() {
            for (const set of sockets.values()) {
                set.forEach((ws) => ws.close());
            }
            server.closeAllConnections?.();
            await new Promise((resolve) => server.close(resolve));
            rmSync(home, {recursive: true, force: true});
        },
    };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
    const i = process.argv.indexOf('--port');
    const fake = await startFakeApi({port: i > 0 ? Number(process.argv[i + 1]) : 5000, thinkMs: 600});
    console.log(`Fake Orvanta API on ${fake.url}`);
    const stop = async () => {
        await fake.close();
        process.exit(0);
    };
    process.on('SIGINT', stop);
    process.on('SIGTERM', stop);
}
