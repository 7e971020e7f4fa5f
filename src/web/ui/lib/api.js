// Thin client of the daemon's JSON API. Every failure becomes an ApiError whose message
// is written for the person (the server's `detail`, or a plain fallback).

import {describeDetail, UNREACHABLE} from './errors.js';

export class ApiError extends Error {
    constructor(message, status, detail) {
        super(message);
        this.name = 'ApiError';
        this.status = status;
        this.detail = detail;
    }
}

async function request(method, path, {json, form, signal, binary = false} = {}) {
    const init = {method, headers: {Accept: 'application/json'}, signal};
    if (json !== undefined) {
        init.headers['Content-Type'] = 'application/json';
        init.body = JSON.stringify(json);
    } else if (form !== undefined) {
        init.body = form;  // the browser sets the multipart boundary itself
    }
    let response;
    try {
        response = await fetch(path, init);
    } catch (error) {
        if (error.name === 'AbortError') {
            throw error;
        }
        throw new ApiError(UNREACHABLE, 0, null);
    }
    if (binary && response.ok) {
        return response.blob();
    }
    const text = await response.text();
    let body = null;
    if (text !== '') {
        try {
            body = JSON.parse(text);
        } catch {
            body = text;
        }
    }
    if (!response.ok) {
        const detail = body !== null && typeof body === 'object' && !Array.isArray(body) ? body.detail : undefined;
        throw new ApiError(describeDetail(detail, response.status), response.status, detail);
    }
    return body;
}

const enc = encodeURIComponent;

export const api = {
    providers: () => request('GET', '/api/config/providers'),
    installedModels: () => request('GET', '/api/config/models'),
    personas: async () => (await request('GET', '/api/personas'))?.personas ?? [],
    create: (fields, signal) => request('POST', '/api/persona/create', {json: fields, signal}),
    migrate: (form) => request('POST', '/api/persona/migrate', {form}),
    start: (id) => request('POST', `/api/persona/${enc(id)}/start`),
    stop: (id) => request('POST', `/api/persona/${enc(id)}/stop`),
    restart: (id) => request('POST', `/api/persona/${enc(id)}/restart`),
    remove: (id) => request('POST', `/api/persona/${enc(id)}/delete`),
    read: (id, message) => request('POST', `/api/persona/${enc(id)}/read`, {json: {message}}),
    attach: (id, file, caption) => {
        const form = new FormData();
        form.append('file', file, file.name);
        form.append('caption', caption ?? '');
        return request('POST', `/api/persona/${enc(id)}/attach`, {form});
    },
    hear: (id, blob, filename, caption) => {
        const form = new FormData();
        form.append('audio', blob, filename);
        form.append('caption', caption ?? '');
        return request('POST', `/api/persona/${enc(id)}/hear`, {form});
    },
    sleep: (id) => request('POST', `/api/persona/${enc(id)}/sleep`),
    feed: (id, file, source) => {
        const form = new FormData();
        form.append('history', file, file.name);
        form.append('source', source);
        return request('POST', `/api/persona/${enc(id)}/feed`, {form});
    },
    knowledge: (id) => request('GET', `/api/persona/${enc(id)}/knowledge`),
    diagnose: (id) => request('GET', `/api/persona/${enc(id)}/diagnose`),
    update: (id, fields) => request('POST', `/api/persona/${enc(id)}/update`, {json: fields}),
    exportDiary: (id) => request('GET', `/api/persona/${enc(id)}/export`, {binary: true}),
    calendar: (id, start, end, signal) =>
        request('GET', `/api/persona/${enc(id)}/calendar?start=${enc(start)}&end=${enc(end)}`, {signal}),
    conversation: async (id) => (await request('GET', `/api/persona/${enc(id)}/conversation`))?.messages ?? [],
    pair: (id, code) => request('POST', `/api/persona/${enc(id)}/pair`, {json: {code}}),
    addChannel: (id, kind, token) =>
        request('POST', `/api/persona/${enc(id)}/channels`, {json: {kind, credentials: {token}}}),
    removeChannel: (id, name) => request('DELETE', `/api/persona/${enc(id)}/channels/${enc(name)}`),
    mediaUrl: (id, filename) => `/api/persona/${enc(id)}/media/${enc(filename)}`,
};
