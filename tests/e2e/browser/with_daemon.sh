#!/usr/bin/env bash
# Runs the dashboard's browser tests against a real daemon: a temporary home, the Ollama protocol double as its
# engine (scripted so that the persona answers every message after a model's usual pause, long enough for the
# typing indicator to be seen), and the daemon on a free loopback port.
#
#   with_daemon.sh ORVANTA_BINARY DOUBLES_BIN_DIR [TEST_FILE...]
set -euo pipefail
ORVANTA=$1
DOUBLES=$2
shift 2
ROOT=$(cd "$(dirname "$0")/../../.." && pwd)

WORK=$(mktemp -d)
cleanup() {
    [[ -n "${DAEMON:-}" ]] && kill "$DAEMON" 2>/dev/null && wait "$DAEMON" 2>/dev/null || true
    [[ -f "$WORK/ollama.pid" ]] && kill "$(cat "$WORK/ollama.pid")" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}
ENGINE_PORT=$(free_port)
WEB_PORT=$(free_port)

cat > "$WORK/script.json" <<'JSON'
{"models": ["mistral:latest"],
 "rules": [{"path": "/api/chat", "contains": "Live Your Recognize moment",
            "reply": {"steps": [{"delay_ms": 1500},
                                {"content": "{\"decision\": {\"tools.write\": {\"text\": \"Hello from Orvanta!\", \"rest\": true}}}"},
                                {"done": "stop"}]}}]}
JSON

export PATH="$DOUBLES:$PATH"
export ORVANTA_HOME="$WORK/home"
export OLLAMA_BASE_URL="http://127.0.0.1:$ENGINE_PORT"
# Nothing listens on the discard port: chat services are never reached from here.
export TELEGRAM_BASE_URL="http://127.0.0.1:9"
export DISCORD_BASE_URL="http://127.0.0.1:9"
export DISCORD_GATEWAY_URL="ws://127.0.0.1:9"
OLLAMA_HOST="127.0.0.1:$ENGINE_PORT" OLLAMA_DOUBLE_SCRIPT="$WORK/script.json" OLLAMA_DOUBLE_PIDFILE="$WORK/ollama.pid" \
    OLLAMA_DOUBLE_IDLE_EXIT=300 ollama serve >"$WORK/ollama.out" 2>&1 &

"$ORVANTA" --port "$WEB_PORT" daemon >"$WORK/daemon.out" 2>&1 &
DAEMON=$!
for _ in $(seq 1 300); do
    if curl -sf "http://127.0.0.1:$WEB_PORT/api/personas" >/dev/null; then
        break
    fi
    sleep 0.1
done

export ORVANTA_DASHBOARD_URL="http://127.0.0.1:$WEB_PORT"
export ORVANTA_TEST_MODEL=mistral
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
cd "$ROOT"
status=0
# One file at a time: the files share the daemon and the machine.
if [[ $# -gt 0 ]]; then
    tests=("$@")
else
    tests=(tests/e2e/browser/ui_logic.test.mjs tests/e2e/browser/dashboard.test.mjs
           tests/e2e/browser/first_minutes.test.mjs)
fi
node --test --test-concurrency=1 "${tests[@]}" || status=$?
if [[ $status -ne 0 ]]; then
    echo "--- daemon output"
    tail -50 "$WORK/daemon.out"
fi
exit $status
