#!/usr/bin/env bash
# Installs what the project needs, builds the program and runs the daemon.
# Arguments are passed to "orvanta" before the command, e.g. --port 5050 -v.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
$SUDO bash scripts/setup.sh

BUILD=build
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Release \
    -DORVANTA_TESTS=OFF -DORVANTA_BENCH=OFF >/dev/null
cmake --build "$BUILD" --target orvanta
exec "$BUILD/src/cli/orvanta" "$@" daemon
