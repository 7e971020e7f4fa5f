// The chat with one persona: her words, voice, drawings and files arrive on her socket as
// chat frames; the person's text, files and voice go out through the HTTP API.

import {api} from '../lib/api.js';
import {formatTime, h, toast} from '../lib/dom.js';
import {icon} from '../lib/icons.js';
import {LiveSocket} from '../lib/socket.js';
import {isChatFrame, mediaKind, mediaName, personaIdOf, safeMediaUrl} from '../lib/signals.js';
import {personaActions} from './actions.js';
import {runningBadge} from './list.js';

const ACCEPT = '.aac,.csv,.flac,.gif,.jpeg,.jpg,.json,.m4a,.md,.mp3,.oga,.ogg,.opus,.pdf,.png,.txt,.wav,.webm,.webp';
// How long the typing indicator waits after a cognitive step ends for the next one.
const TYPING_LINGER_MS = 2500;
const TYPING_MAX_MS = 120000;

function mediaElement(media, who) {
    const url = safeMediaUrl(media.url);
    if (url === null) {
        return h('span', {class: 'muted'}, `[${media.filename ?? 'attachment'} could not be shown]`);
    }
    media = {...media, url};
    const kind = media.kind ?? mediaKind(media.filename);
    if (kind === 'image') {
        return h('a', {href: media.url, target: '_blank', rel: 'noopener', class: 'media-link'},
                 h('img', {src: media.url, alt: media.caption || `Image from ${who}`, class: 'media-image',
                           loading: 'lazy'}));
    }
    if (kind === 'audio') {
        return h('audio', {controls: true, preload: 'metadata', src: media.url, class: 'media-audio',
                           'aria-label': media.caption ? `Voice message: ${media.caption}` : `Voice message from ${who}`});
    }
    return h('a', {href: media.url, download: media.filename ?? '', class: 'media-file'},
             icon('file', {size: 18}), media.filename ?? 'file');
}

export function mountChat(root, ctx, personaId) {
    let persona = null;
    let wasRunning = null;
    const objectUrls = [];

    const title = h('h1', {id: 'chat-title'}, 'Chat');
    const badges = h('div', {class: 'badges'});
    const actionsSlot = h('div', {class: 'actions-slot'});
    const banner = h('div', {class: 'banner', role: 'status', hidden: true});
    const log = h('ol', {class: 'messages', id: 'messages', role: 'log', 'aria-live': 'polite',
                         'aria-labelledby': 'chat-title'});
    const typing = h('div', {class: 'typing', id: 'typing', role: 'status', hidden: true},
                     h('span', {class: 'typing-dots', 'aria-hidden': 'true'}, h('i'), h('i'), h('i')),
                     h('span', {class: 'typing-text'}, 'typing…'));
    const scroller = h('div', {class: 'chat-scroll'}, log, typing);

    const text = h('textarea', {id: 'chat-input', rows: 1, placeholder: 'Write a message…', autocomplete: 'off'});
    const fileInput = h('input', {type: 'file', id: 'chat-file', accept: ACCEPT, class: 'visually-hidden',
                                  'aria-label': 'File to attach',
                                  tabindex: '-1'});
    const attachButton = h('button', {type: 'button', class: 'icon-button', id: 'chat-attach',
                                      'aria-label': 'Attach a file', title: 'Attach a file'}, icon('attach'));
    const micButton = h('button', {type: 'button', class: 'icon-button', id: 'chat-mic', 'aria-pressed': 'false',
                                   'aria-label': 'Record a voice message', title: 'Record a voice message'}, icon('mic'));
    const sendButton = h('button', {type: 'submit', class: 'button button-primary', id: 'chat-send'}, 'Send');
    const pendingFile = h('div', {class: 'pending-file', hidden: true});
    const recording = h('div', {class: 'recording', role: 'status', hidden: true});
    const composer = h('form', {class: 'composer', id: 'composer'},
                       pendingFile, recording,
                       h('div', {class: 'composer-row'},
                         attachButton, fileInput,
                         h('label', {for: 'chat-input', class: 'visually-hidden'}, 'Message'), text,
                         micButton, sendButton));

    root.classList.add('chat-view');
    root.append(h('div', {class: 'view-head chat-head'},
                  h('a', {href: '/', 'data-link': true, class: 'back', 'aria-label': 'Back to personas'}, '←'),
                  h('div', {class: 'chat-title'}, title, badges), actionsSlot),
                banner, scroller, composer);

    const who = () => persona?.name ?? 'her';
    const nearBottom = () => scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight < 120;
    const scrollDown = (force = false) => {
        if (force || nearBottom()) {
            requestAnimationFrame(() => { scroller.scrollTop = scroller.scrollHeight; });
        }
    };

    // One message bubble; returns handles to mark a sent message as delivered or failed.
    const addBubble = ({role, content, media, time, system = false}) => {
        const mine = role === 'person';
        const body = h('div', {class: 'bubble-body'});
        if (media) {
            body.append(mediaElement(media, mine ? 'you' : who()));
            body.querySelector('img')?.addEventListener('load', () => scrollDown());
        }
        if (content) {
            body.append(h('p', {class: 'bubble-text'}, content));
        }
        const meta = h('div', {class: 'bubble-meta'},
                       h('time', {}, formatTime(time ? new Date(time) : new Date())));
        const item = h('li', {class: `bubble ${system ? 'bubble-system' : mine ? 'bubble-person' : 'bubble-persona'}`,
                              dataset: {role: system ? 'system' : role}},
                       h('span', {class: 'visually-hidden'}, system ? 'Notice: ' : mine ? 'You: ' : `${who()}: `),
                       body, meta);
        const stick = nearBottom();
        log.append(item);
        scrollDown(stick || mine);
        return {
            item,
            pending() {
                item.classList.add('is-pending');
                item.setAttribute('aria-busy', 'true');
            },
            done() {
                item.classList.remove('is-pending');
                item.removeAttribute('aria-busy');
            },
            failed(message, retry) {
                this.done();
                item.classList.add('is-failed');
                const again = h('button', {type: 'button', class: 'link-button'}, 'Try again');
                again.addEventListener('click', () => {
                    item.remove();
                    retry();
                });
                meta.append(h('span', {class: 'error-text', role: 'alert'}, ` Not delivered: ${message} `), again);
            },
        };
    };

    // Typing: the persona is "typing" while her cognitive functions run.
    let lingerTimer = null;
    let maxTimer = null;
    const hideTyping = () => {
        clearTimeout(lingerTimer);
        clearTimeout(maxTimer);
        typing.hidden = true;
    };
    const showTyping = () => {
        clearTimeout(lingerTimer);
        if (typing.hidden) {
            typing.querySelector('.typing-text').textContent = `${who()} is typing…`;
            typing.hidden = false;
            scrollDown();
            clearTimeout(maxTimer);
            maxTimer = setTimeout(hideTyping, TYPING_MAX_MS);
        }
    };
    const onSignal = (event) => {
        const frame = event.detail;
        if (personaIdOf(frame) !== personaId) {
            return;
        }
        if (frame.type === 'Tick') {
            showTyping();
        } else if (frame.type === 'Tock') {
            clearTimeout(lingerTimer);
            lingerTimer = setTimeout(hideTyping, TYPING_LINGER_MS);
        } else if (frame.type === 'BrainFault') {
            hideTyping();
            const error = frame.details?.error ?? frame.details?.hint;
            addBubble({role: 'system', system: true,
                       content: `${who()} could not think just now${error ? `: ${error}` : '.'}`});
        } else if (frame.title === 'Notified' && frame.details?.content) {
            addBubble({role: 'persona', content: frame.details.content});
        }
    };
    ctx.feed.addEventListener('signal', onSignal);

    const fromFrame = (frame) => {
        const filename = frame.filename ?? mediaName(frame.url);
        const media = frame.type === 'chat_message' ? null : {
            url: frame.url,
            filename,
            caption: frame.content ?? '',
            kind: {chat_audio: 'audio', chat_image: 'image', chat_file: 'file'}[frame.type],
        };
        // A drawing or voice note carries its caption in the media (alt text); show it too.
        return {role: 'persona', content: frame.content ?? '', media};
    };

    // Frames that arrive while the history loads wait, so the order stays right.
    let backlog = [];
    const onChatFrame = (frame) => {
        if (!isChatFrame(frame) || (frame.persona_id && frame.persona_id !== personaId)) {
            return;
        }
        hideTyping();
        if (backlog) {
            backlog.push(frame);
        } else {
            addBubble(fromFrame(frame));
        }
    };
    const socket = new LiveSocket(`/ws/${encodeURIComponent(personaId)}`, {onFrame: onChatFrame});

    api.conversation(personaId).then((entries) => {
        for (const entry of entries) {
            const name = mediaName(entry.media?.source);
            const media = name ? {url: api.mediaUrl(personaId, name), filename: name,
                                  caption: entry.media?.caption ?? ''} : null;
            const content = entry.content || (media ? '' : entry.description ?? '');
            addBubble({role: entry.role === 'person' ? 'person' : 'persona', content, media, time: entry.time});
        }
    }).catch(() => {
        // No conversation yet, or the log could not be read: start with an empty chat.
    }).finally(() => {
        const waiting = backlog;
        backlog = null;
        waiting.forEach((frame) => addBubble(fromFrame(frame)));
        scrollDown(true);
    });

    // Sending
    let chosenFile = null;
    const setFile = (file) => {
        chosenFile = file;
        pendingFile.replaceChildren();
        pendingFile.hidden = !file;
        if (file) {
            const remove = h('button', {type: 'button', class: 'icon-button', 'aria-label': `Remove ${file.name}`},
                             '×');
            remove.addEventListener('click', () => {
                setFile(null);
                text.focus();
            });
            pendingFile.append(icon('attach', {size: 16}), h('span', {}, file.name), remove);
        }
        fileInput.value = '';
    };
    attachButton.addEventListener('click', () => fileInput.click());
    fileInput.addEventListener('change', () => {
        if (fileInput.files?.[0]) {
            setFile(fileInput.files[0]);
            text.focus();
        }
    });

    const localMedia = (blob, filename) => {
        const url = URL.createObjectURL(blob);
        objectUrls.push(url);
        return {url, filename, kind: mediaKind(filename)};
    };

    const sendText = async (message) => {
        const bubble = addBubble({role: 'person', content: message});
        bubble.pending();
        try {
            await api.read(personaId, message);
            bubble.done();
        } catch (error) {
            bubble.failed(error.message, () => sendText(message));
        }
    };
    const sendFile = async (file, caption) => {
        const bubble = addBubble({role: 'person', content: caption, media: localMedia(file, file.name)});
        bubble.pending();
        try {
            await api.attach(personaId, file, caption);
            bubble.done();
        } catch (error) {
            bubble.failed(error.message, () => sendFile(file, caption));
        }
    };
    const sendVoice = async (blob, filename) => {
        const bubble = addBubble({role: 'person', content: '', media: {...localMedia(blob, filename), kind: 'audio'}});
        bubble.pending();
        try {
            await api.hear(personaId, blob, filename, '');
            bubble.done();
        } catch (error) {
            bubble.failed(error.message, () => sendVoice(blob, filename));
        }
    };

    composer.addEventListener('submit', (event) => {
        event.preventDefault();
        const message = text.value.trim();
        if (chosenFile) {
            sendFile(chosenFile, message);
            setFile(null);
        } else if (message !== '') {
            sendText(message);
        } else {
            return;
        }
        text.value = '';
        autosize();
        text.focus();
    });
    text.addEventListener('keydown', (event) => {
        if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
            event.preventDefault();
            composer.requestSubmit();
        }
    });
    const autosize = () => {
        text.style.height = 'auto';
        text.style.height = `${Math.min(text.scrollHeight, 200)}px`;
    };
    text.addEventListener('input', autosize);

    // Voice: press to record, press again to send; Escape throws the recording away.
    let recorder = null;
    let recordTimer = null;
    const stopTracks = (stream) => stream.getTracks().forEach((t) => t.stop());
    const endRecording = (send) => {
        if (!recorder) {
            return;
        }
        recorder.sendOnStop = send;
        if (recorder.state !== 'inactive') {
            recorder.stop();
        }
    };
    micButton.addEventListener('click', async () => {
        if (recorder) {
            endRecording(true);
            return;
        }
        if (!navigator.mediaDevices?.getUserMedia || typeof MediaRecorder === 'undefined') {
            toast('Voice recording is not available in this browser.', {kind: 'error'});
            return;
        }
        let stream;
        try {
            stream = await navigator.mediaDevices.getUserMedia({audio: true});
        } catch (error) {
            toast(`The microphone could not be used: ${error.message || error.name}`, {kind: 'error'});
            return;
        }
        const chunks = [];
        const current = new MediaRecorder(stream);
        recorder = current;
        current.addEventListener('dataavailable', (e) => chunks.push(e.data));
        current.addEventListener('stop', () => {
            stopTracks(stream);
            clearInterval(recordTimer);
            recorder = null;
            recording.hidden = true;
            micButton.setAttribute('aria-pressed', 'false');
            micButton.setAttribute('aria-label', 'Record a voice message');
            micButton.classList.remove('is-recording');
            if (current.sendOnStop && chunks.length > 0) {
                const type = current.mimeType || 'audio/webm';
                const ext = type.includes('ogg') ? 'ogg' : type.includes('mp4') ? 'm4a' : 'webm';
                sendVoice(new Blob(chunks, {type}), `voice.${ext}`);
            }
        });
        current.start();
        const started = Date.now();
        micButton.setAttribute('aria-pressed', 'true');
        micButton.setAttribute('aria-label', 'Stop and send the voice message');
        micButton.classList.add('is-recording');
        recording.hidden = false;
        const tick = () => {
            const s = Math.floor((Date.now() - started) / 1000);
            recording.textContent = `Recording ${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')} — ` +
                                    'press the microphone again to send, Escape to discard.';
        };
        tick();
        recordTimer = setInterval(tick, 500);
    });
    const onKey = (event) => {
        if (event.key === 'Escape' && recorder) {
            endRecording(false);
        }
    };
    document.addEventListener('keydown', onKey);

    // The persona's record: header, actions, and the not-running banner.
    const startNow = h('button', {type: 'button', class: 'button button-primary'}, 'Start her');
    startNow.addEventListener('click', async () => {
        startNow.disabled = true;
        try {
            await api.start(personaId);
            ctx.refresh();
        } catch (error) {
            toast(error.message, {kind: 'error'});
        } finally {
            startNow.disabled = false;
        }
    });
    const unwatch = ctx.watchPersonas((personas, error) => {
        const found = personas.find((p) => p.id === personaId);
        if (!found) {
            if (!error && ctx.personasLoaded()) {
                title.textContent = 'Persona not found';
                banner.hidden = false;
                banner.replaceChildren('This persona does not exist (any more). ',
                                       h('a', {href: '/', 'data-link': true}, 'Back to the list'));
                composer.hidden = true;
            }
            return;
        }
        persona = found;
        composer.hidden = false;
        title.textContent = found.name;
        document.title = `${found.name} — Orvanta`;
        badges.replaceChildren(runningBadge(found));
        actionsSlot.replaceChildren(personaActions(found, ctx, {
            onDone: () => {
                // A socket opened before she was served gets no chat frames: open it again.
                socket.reconnect();
            },
        }));
        banner.hidden = found.running;
        if (!found.running) {
            banner.replaceChildren(`${found.name} is not running, so she cannot read or answer. `, startNow);
        }
        if (wasRunning === false && found.running) {
            socket.reconnect();
        }
        wasRunning = found.running;
    });

    text.focus();

    return () => {
        unwatch();
        socket.close();
        ctx.feed.removeEventListener('signal', onSignal);
        document.removeEventListener('keydown', onKey);
        endRecording(false);
        hideTyping();
        objectUrls.forEach((u) => URL.revokeObjectURL(u));
        root.classList.remove('chat-view');
    };
}
