// Turns the daemon's error answers into one sentence for the person. Kept free of the
// DOM so it can be tested on its own.

// A `detail` is either a text or, for a request that failed validation, a list of
// {loc, msg, type} entries naming each invalid field.
export function describeDetail(detail, status) {
    if (typeof detail === 'string' && detail.trim() !== '') {
        return detail;
    }
    if (Array.isArray(detail) && detail.length > 0) {
        const parts = detail.map((entry) => {
            if (entry === null || typeof entry !== 'object') {
                return String(entry);
            }
            const loc = Array.isArray(entry.loc) ? entry.loc.filter((p) => p !== 'body' && p !== 'query') : [];
            const field = loc.length > 0 ? loc.join('.') : '';
            const msg = entry.msg ?? entry.message ?? 'invalid value';
            return field ? `${field}: ${msg}` : String(msg);
        });
        return `Please check the form — ${parts.join('; ')}.`;
    }
    if (detail !== undefined && detail !== null && typeof detail === 'object') {
        return JSON.stringify(detail);
    }
    return fallbackMessage(status);
}

export function fallbackMessage(status) {
    switch (status) {
        case 404: return 'Not found.';
        case 409: return 'The persona is not running.';
        case 413: return 'The file is too large.';
        case 415: return 'This kind of file is not accepted.';
        case 422: return 'Some fields are missing or invalid.';
        default:
            if (status >= 500) {
                return `The daemon ran into an error (${status}).`;
            }
            return `The request failed (${status}).`;
    }
}

export const UNREACHABLE = 'Could not reach the Orvanta daemon. Is it running?';

// Whether sending again could succeed: not for what the daemon refused as it is (a file type it does not take, a
// file too large, invalid fields), which would be refused again.
export function canRetry(status) {
    return ![404, 413, 415, 422].includes(status);
}

// The reason inside an engine's failure text such as 'HTTP 500: {"error": "model not found"}': the message the
// service gave, else the text as it is.
export function plainReason(text) {
    const s = String(text ?? '').trim();
    const match = /^HTTP (\d{3}):\s*(.*)$/s.exec(s);
    if (!match) {
        return s;
    }
    try {
        const body = JSON.parse(match[2]);
        const reason = body?.error?.message ?? body?.error ?? body?.message ?? body?.detail;
        if (typeof reason === 'string' && reason.trim() !== '') {
            return reason.trim();
        }
    } catch {
        // not JSON: the text after the status is the reason
    }
    return match[2].trim() || `the service answered ${match[1]}`;
}
