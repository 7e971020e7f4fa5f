// Feeding a persona another assistant's history: the sources the daemon reads, and the progress of a feed as its
// signals arrive. Free of the DOM so it can be tested on its own.

import {isSignalFrame, personaIdOf} from './signals.js';

// The value sent as `source` and what the person picks. "claude" selects Claude's export format; every other value
// ChatGPT's.
export const FEED_SOURCES = [
    ['chatgpt', 'ChatGPT'],
    ['claude', 'Claude'],
];

// Where a feed for `personaId` stands after `frame`: {step, conversations}, counting each conversation she starts
// to think over. `state` is the previous answer (or undefined before the first frame); frames about anything else
// leave it as it is.
export function feedProgress(frame, personaId, state = {step: 'Uploading the export', conversations: 0}) {
    if (!isSignalFrame(frame) || personaIdOf(frame) !== personaId) {
        return state;
    }
    if (frame.type === 'Plan' && frame.title === 'Feeding persona') {
        return {step: 'Reading the export', conversations: 0};
    }
    if (frame.type === 'Tick' && frame.title === 'consolidate') {
        const conversations = state.conversations + 1;
        return {step: `Thinking over conversation ${conversations}`, conversations};
    }
    return state;
}

// Whether `file` looks like an export the daemon can read: a JSON file (by name or type).
export function looksLikeExport(file) {
    if (!file) {
        return false;
    }
    return /\.json$/i.test(file.name ?? '') || file.type === 'application/json';
}
