#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: when
# everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
    # toolchain
    clang-14 cmake ninja-build ccache mold pkgconf git
    # libraries
    libboost1.81-dev nlohmann-json3-dev libfmt-dev libcli11-dev libgumbo-dev
    libssl-dev libcurl4-openssl-dev ca-certificates libzip-dev
    libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
    # tests and benchmarks
    googletest libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev
    libsecret-tools gnome-keyring dbus-daemon dbus-bin ffmpeg zip
)

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if ((${#missing[@]} == 0)); then
    exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then
    SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
