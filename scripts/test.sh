#!/usr/bin/env bash
# Installs what the project needs, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
$SUDO bash scripts/setup.sh

BUILD=build-ci
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Paths relative to the checkout, and the working directory left out of the hash (debug builds would otherwise
# include it), so a fresh clone anywhere reuses the cache.
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
# Unoptimised: the sanitizers catch the same faults, and the optimiser's passes were most of a cold build's time
# (the WebSocket and HTTP servers' coroutines above all), more than the slower code costs the tests.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g" -DORVANTA_SANITIZE=ON -DORVANTA_WERROR=ON -DORVANTA_FUZZ=ON >/dev/null
cmake --build "$BUILD"
cmake --build "$BUILD" --target header_check

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The secret-store tests use a real gnome-keyring: a private D-Bus session whose
# Secret Service is unlocked with an empty password, its files in a temporary
# directory. ORVANTA_REQUIRE_KEYRING makes those tests fail rather than skip.
KEYRING_DIR=$(mktemp -d)
trap 'rm -rf "$KEYRING_DIR"' EXIT
mkdir -m 0700 "$KEYRING_DIR/run"
export ORVANTA_REQUIRE_KEYRING=1
XDG_DATA_HOME="$KEYRING_DIR/data" XDG_RUNTIME_DIR="$KEYRING_DIR/run" dbus-run-session -- bash -c '
    printf "\n" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    exec ctest "$@"' ctest --test-dir "$BUILD" --output-on-failure -j2 "$@"
