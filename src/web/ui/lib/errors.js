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
