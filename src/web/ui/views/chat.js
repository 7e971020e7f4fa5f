// The chat with one persona: her words, voice, drawings and files arrive on her socket as
// chat frames; the person's text, files and voice go out through the HTTP API.

import {api} from '../lib/api.js';
import {formatTime, h, toast} from '../lib/dom.js';
import {canRetry, plainReason} from '../lib/errors.js';
import {icon} from '../lib/icons.js';
import {renderMarkdown} from '../lib/markdown.js';
import {LiveSocket} from '../lib/socket.js';
import {isChatFrame, mediaKind, mediaName, personaIdOf, safeMediaUrl} from '../lib/signals.js';
import {personaActions} from './actions.js';
import {runningBadge} from './list.js';

const ACCEPT = '.aac,.csv,.flac,.gif,.jpeg,.jpg,.json,.m4a,.md,.mp3,.oga,.ogg,.opus,.pdf,.png,.txt,.wav,.webm,.webp';
// How long the typing indicator waits after a cognitive step ends for the next one.
const TYPING_LINGER_MS = 2500;
const TYPING_MAX_MS = 120000;
// Within this distance of the bottom the view counts as following the conversation.
const FOLLOW_SLACK_PX = 48;
// A long history is shown from its end, this many messages at a time: building every bubble of a year's
// conversation would keep the chat from opening quickly.
const HISTORY_PAGE = 100;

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

    const title = h('h1', {id: 'chat-title', tabindex: '-1'}, 'Chat');
    const badges = h('div', {class: 'badges'});
    const actionsSlot = h('div', {class: 'actions-slot'});
    const banner = h('div', {class: 'banner', role: 'status', hidden: true});
    const log = h('ol', {class: 'messages', id: 'messages'});
    const typing = h('div', {class: 'typing', id: 'typing', role: 'status', hidden: true},
                     h('span', {class: 'typing-dots', 'aria-hidden': 'true'}, h('i'), h('i'), h('i')),
                     h('span', {class: 'typing-text'}, 'typing…'));
    const earlier = h('button', {type: 'button', class: 'link-button show-earlier', hidden: true},
                      'Show earlier messages');
    // The log is busy until the history is in, so that a screen reader announces only what arrives afterwards.
    const scroller = h('div', {class: 'chat-scroll', role: 'log', 'aria-labelledby': 'chat-title', tabindex: '0',
                               'aria-busy': 'true'}, earlier, log, typing);
    const newMessages = h('button', {type: 'button', class: 'new-messages', id: 'new-messages', hidden: true},
                          'New messages ↓');
    const offlineNote = h('p', {class: 'composer-offline', hidden: true},
                          'Not connected: messages cannot be sent until the daemon is back.');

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
    const recordingText = h('span', {role: 'status'});
    const discardButton = h('button', {type: 'button', class: 'button', id: 'chat-discard'}, 'Discard');
    const recording = h('div', {class: 'recording', hidden: true}, recordingText, discardButton);
    const composer = h('form', {class: 'composer', id: 'composer'},
                       offlineNote, pendingFile, recording,
                       h('div', {class: 'composer-row'},
                         attachButton, fileInput,
                         h('label', {for: 'chat-input', class: 'visually-hidden'}, 'Message'), text,
                         micButton, sendButton));

    root.classList.add('chat-view');
    root.append(h('div', {class: 'view-head chat-head'},
                  h('a', {href: '/', 'data-link': true, class: 'back', 'aria-label': 'Back to personas'}, '←'),
                  h('div', {class: 'chat-title'}, title, badges), actionsSlot),
                banner, h('div', {class: 'chat-pane'}, scroller, newMessages), composer);

    const who = () => persona?.name ?? 'her';
    // Following: while the person is at the bottom, every change of the conversation's size (a new message, an image
    // that loads late, the typing indicator) or of the view's keeps the bottom in view. Scrolled up, they are left
    // where they read, and a button offers the way down to what arrived meanwhile.
    let following = true;
    const nearBottom = () => scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight < FOLLOW_SLACK_PX;
    const toBottom = () => {
        scroller.scrollTop = scroller.scrollHeight;
    };
    const follow = () => {
        following = true;
        newMessages.hidden = true;
        toBottom();
    };
    // Only a move up leaves the bottom. The scroll event of our own move to the end comes a frame later, and what grew
    // meanwhile (the page head filling in, a picture loading) would make that move look like the person's scrolling
    // away, leaving the end out of view.
    let lastTop = scroller.scrollTop;
    scroller.addEventListener('scroll', () => {
        const top = scroller.scrollTop;
        if (nearBottom()) {
            following = true;
            newMessages.hidden = true;
        } else if (top < lastTop) {
            following = false;
        }
        lastTop = top;
    });
    const resized = new ResizeObserver(() => {
        if (following) {
            toBottom();
        }
    });
    resized.observe(log);
    resized.observe(typing);
    resized.observe(scroller);  // the view itself shrinks when the header or a banner grows
    newMessages.addEventListener('click', () => {
        follow();
        text.focus();
    });

    // One message bubble, as an element.
    const bubble = ({role, content, media, time, system = false}) => {
        const mine = role === 'person';
        const body = h('div', {class: 'bubble-body'});
        if (media) {
            body.append(mediaElement(media, mine ? 'you' : who()));
        }
        if (content) {
            // Her replies are written in Markdown; the person's text is shown as typed.
            body.append(...(role === 'persona' && !system ? renderMarkdown(content, 'bubble-text')
                                                          : [h('p', {class: 'bubble-text'}, content)]));
        }
        const meta = h('div', {class: 'bubble-meta'},
                       h('time', {}, formatTime(time ? new Date(time) : new Date())));
        const item = h('li', {class: `bubble ${system ? 'bubble-system' : mine ? 'bubble-person' : 'bubble-persona'}`,
                              dataset: {role: system ? 'system' : role}},
                       h('span', {class: 'visually-hidden'}, system ? 'Notice: ' : mine ? 'You: ' : `${who()}: `),
                       body, meta);
        return item;
    };
    // A new message at the end; returns handles to mark a sent message as delivered or failed.
    const addBubble = (message) => {
        const item = bubble(message);
        const meta = item.querySelector('.bubble-meta');
        log.append(item);
        if (message.role === 'person' && !message.elsewhere) {
            follow();  // what the person just sent is always shown
        } else if (!following) {
            newMessages.hidden = false;
        }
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
            // `retry` is left out when sending the same again would be refused again.
            failed(message, retry) {
                this.done();
                item.classList.add('is-failed');
                meta.append(h('span', {class: 'error-text', role: 'alert'}, ` Not delivered: ${message} `));
                if (retry) {
                    const again = h('button', {type: 'button', class: 'link-button'}, 'Try again');
                    again.addEventListener('click', () => {
                        item.remove();
                        retry();
                    });
                    meta.append(again);
                }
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
            const reason = plainReason(frame.details?.error ?? frame.details?.hint ?? '');
            const notice = addBubble({role: 'system', system: true,
                                      content: `${who()} could not answer: her model failed` +
                                               `${reason ? ` (${reason})` : ''}.`});
            if (lastSent !== null) {
                const message = lastSent;
                const again = h('button', {type: 'button', class: 'link-button'}, 'Send your last message again');
                again.addEventListener('click', () => {
                    again.remove();
                    sendText(message);
                });
                notice.item.querySelector('.bubble-body').append(again);
            }
        } else if (frame.title === 'Web message received' && typeof frame.details?.content === 'string') {
            // What this tab sent is on screen already; what another tab (or window) sent is shown here too.
            const mine = sentHere.indexOf(frame.details.content);
            if (backlog) {
                return;  // the history being loaded holds it
            }
            if (mine >= 0) {
                sentHere.splice(mine, 1);
            } else {
                addBubble({role: 'person', content: frame.details.content, elsewhere: true});
            }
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

    // The history's latest messages go in at once while the log is busy, and the view starts at its end.
    const historyBubble = (entry) => {
        const stored = mediaName(entry.media?.source);
        // Her copy of a file is named by channel and time; the log keeps the name it had, when it had one, to show.
        const given = entry.media?.name;
        const media = stored ? {url: api.mediaUrl(personaId, stored), kind: mediaKind(stored),
                                filename: typeof given === 'string' && given !== '' ? given : stored,
                                caption: entry.media?.caption ?? ''} : null;
        const content = entry.content || (media ? '' : entry.description ?? '');
        return bubble({role: entry.role === 'person' ? 'person' : 'persona', content, media, time: entry.time});
    };
    // What of the history is not on screen yet, oldest first.
    let unshown = [];
    const showEarlier = () => {
        const page = unshown.splice(Math.max(0, unshown.length - HISTORY_PAGE));
        // Keep what the person is reading where it is while older messages go in above it.
        const fromBottom = scroller.scrollHeight - scroller.scrollTop;
        log.prepend(...page.map(historyBubble));
        scroller.scrollTop = scroller.scrollHeight - fromBottom;
        earlier.hidden = unshown.length === 0;
        earlier.textContent = `Show earlier messages (${unshown.length})`;
    };
    earlier.addEventListener('click', () => {
        showEarlier();
        (earlier.hidden ? scroller : earlier).focus();
    });
    api.conversation(personaId).then((entries) => {
        unshown = entries;
        showEarlier();
    }).catch(() => {
        // No conversation yet, or the log could not be read: start with an empty chat.
    }).finally(() => {
        follow();
        scroller.setAttribute('aria-busy', 'false');
        const waiting = backlog;
        backlog = null;
        waiting.forEach((frame) => addBubble(fromFrame(frame)));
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

    // Texts sent from this tab whose "received" signal has not come back yet.
    const sentHere = [];
    let lastSent = null;
    const sendText = async (message) => {
        const bubble = addBubble({role: 'person', content: message});
        bubble.pending();
        sentHere.push(message);
        try {
            await api.read(personaId, message);
            lastSent = message;
            bubble.done();
        } catch (error) {
            sentHere.splice(sentHere.indexOf(message), 1);
            bubble.failed(error.message, canRetry(error.status) ? () => sendText(message) : null);
        }
    };
    const sendFile = async (file, caption) => {
        const bubble = addBubble({role: 'person', content: caption, media: localMedia(file, file.name)});
        bubble.pending();
        try {
            await api.attach(personaId, file, caption);
            bubble.done();
        } catch (error) {
            bubble.failed(error.message, canRetry(error.status) ? () => sendFile(file, caption) : null);
        }
    };
    const sendVoice = async (blob, filename) => {
        const bubble = addBubble({role: 'person', content: '', media: {...localMedia(blob, filename), kind: 'audio'}});
        bubble.pending();
        try {
            await api.hear(personaId, blob, filename, '');
            bubble.done();
        } catch (error) {
            bubble.failed(error.message, canRetry(error.status) ? () => sendVoice(blob, filename) : null);
        }
    };

    composer.addEventListener('submit', (event) => {
        event.preventDefault();
        if (!ctx.online()) {
            return;  // the text stays in the box until the daemon is back
        }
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

    // Voice: press to record, press again to send; Discard (or Escape) throws the recording away.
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
            recordingText.textContent = `Recording ${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')} — ` +
                                        'press the microphone again to send.';
        };
        tick();
        recordTimer = setInterval(tick, 500);
    });
    discardButton.addEventListener('click', () => {
        endRecording(false);
        micButton.focus();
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
    let shownKey = null;
    const unwatch = ctx.watchPersonas((personas, error) => {
        const found = personas.find((p) => p.id === personaId);
        if (!found) {
            if (!error && ctx.personasLoaded()) {
                shownKey = null;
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
        // The head is built anew only when she changed: a click on its buttons is never lost to a refresh.
        const key = JSON.stringify(found);
        if (key !== shownKey) {
            shownKey = key;
            title.textContent = found.name;
            document.title = `${found.name} — Orvanta`;
            badges.replaceChildren(runningBadge(found));
            actionsSlot.replaceChildren(personaActions(found, ctx, {
                onDone: () => {
                    // A socket opened before she was served gets no chat frames: open it again.
                    socket.reconnect();
                },
            }));
        }
        // Unknown while the daemon is out of reach: the page-wide banner says so.
        banner.hidden = found.running !== false;
        if (found.running === false) {
            banner.replaceChildren(`${found.name} is not running, so she cannot read or answer. `, startNow);
        }
        if (wasRunning === false && found.running) {
            socket.reconnect();
        }
        wasRunning = found.running;
    });

    // Offline nothing can be sent: the text box stays usable, the buttons that send wait for the daemon.
    const unwatchConnection = ctx.watchConnection((online) => {
        offlineNote.hidden = online;
        [sendButton, attachButton, micButton].forEach((b) => { b.disabled = !online; });
        if (!online) {
            endRecording(false);
        }
    });

    text.focus();

    return () => {
        unwatch();
        unwatchConnection();
        resized.disconnect();
        socket.close();
        ctx.feed.removeEventListener('signal', onSignal);
        document.removeEventListener('keydown', onKey);
        endRecording(false);
        hideTyping();
        objectUrls.forEach((u) => URL.revokeObjectURL(u));
        root.classList.remove('chat-view');
    };
}
