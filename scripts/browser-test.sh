#!/usr/bin/env bash
# Runs the dashboard's browser tests in Debian's chromium (through playwright-core).
#
#   ORVANTA_DASHBOARD_URL  the dashboard to test, e.g. http://127.0.0.1:5000 of a running
#                          daemon; unset, the tests start the fake API server of
#                          tests/e2e/browser/fake_api.mjs on 127.0.0.1 and test against it
#   ORVANTA_TEST_OUTPUT    where the screenshots go (default: a new temporary directory)
#   ORVANTA_TEST_MODEL, ORVANTA_TEST_PROVIDER, ORVANTA_TEST_API_KEY
#                          the thinking model the create step asks a real daemon for
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1

if [[ -n "${ORVANTA_DASHBOARD_URL:-}" ]]; then
    echo "Testing the dashboard at $ORVANTA_DASHBOARD_URL"
else
    echo "ORVANTA_DASHBOARD_URL is not set: testing against the fake API server"
fi
# first_minutes.test.mjs needs the real daemon; without one it is skipped.
exec node --test --test-concurrency=1 tests/e2e/browser/ui_logic.test.mjs tests/e2e/browser/dashboard.test.mjs \
    tests/e2e/browser/first_minutes.test.mjs "$@"
