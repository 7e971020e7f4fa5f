// A WebSocket that comes back: the daemon may restart, and a persona's chat socket must be
// opened again after she starts serving (a socket opened before that gets no chat frames).

export class LiveSocket {
    constructor(path, {onFrame, onState} = {}) {
        this.path = path;
        this.onFrame = onFrame ?? (() => {});
        this.onState = onState ?? (() => {});
        this.ws = null;
        this.closed = false;
        this.delay = 500;
        this.timer = null;
        this.connect();
    }

    url() {
        const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
        return `${scheme}//${location.host}${this.path}`;
    }

    connect() {
        if (this.closed) {
            return;
        }
        this.onState('connecting');
        const ws = new WebSocket(this.url());
        this.ws = ws;
        ws.addEventListener('open', () => {
            this.delay = 500;
            this.onState('open');
        });
        ws.addEventListener('message', (event) => {
            let frame;
            try {
                frame = JSON.parse(event.data);
            } catch {
                return;  // not a frame of ours
            }
            this.onFrame(frame);
        });
        ws.addEventListener('close', () => {
            if (this.ws !== ws || this.closed) {
                return;
            }
            this.onState('closed');
            this.timer = setTimeout(() => this.connect(), this.delay);
            this.delay = Math.min(this.delay * 2, 10000);
        });
    }

    // Drops the current connection and opens a fresh one at once.
    reconnect() {
        clearTimeout(this.timer);
        const old = this.ws;
        this.ws = null;
        old?.close();
        this.delay = 500;
        this.connect();
    }

    close() {
        this.closed = true;
        clearTimeout(this.timer);
        this.ws?.close();
        this.ws = null;
    }
}
