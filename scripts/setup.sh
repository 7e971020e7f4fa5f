#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: when
# everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
    # toolchain
    clang-14 cmake ninja-build ccache mold pkgconf git
    # libraries
    libboost1.81-dev nlohmann-json3-dev libfmt-dev libcli11-dev
    libssl-dev libcurl4-openssl-dev ca-certificates libzip-dev
    # HTML pages read as Markdown, and the Office XML read back by the tests
    libxml2-dev
    libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
    # document conversion: Markdown, PDF drawing with its fonts, workbooks
    libmd4c-dev libmd4c-html0-dev libpango1.0-dev libcairo2-dev libxlsxwriter-dev
    # images (decode, Lanczos resize, crop, PNG) and the desktop: the pointer position through X11
    libvips-dev libx11-dev
    # the desktop portal over D-Bus (sd-bus)
    libsystemd-dev
    fonts-dejavu-core fonts-noto-cjk fonts-noto-color-emoji
    # tests and benchmarks
    googletest libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev
    libsecret-tools gnome-keyring dbus-daemon dbus-bin ffmpeg zip
    # a headless X server and xrandr for the monitor-geometry tests
    xvfb x11-xserver-utils
    # readers of converted documents: pdftotext and pdfinfo, unzip
    poppler-utils unzip
    # browser tests of the dashboard (driven through npm's playwright-core)
    chromium
    # renders the dashboard's SVG icon to PNG (scripts/render-icons.sh)
    librsvg2-bin
)

# Node.js and npm may come from another source than Debian (a newer nodejs that
# bundles npm); ask Debian for them only when the commands are missing, so the
# two never conflict.
if ! command -v node >/dev/null 2>&1; then
    PACKAGES+=(nodejs)
fi
if ! command -v npm >/dev/null 2>&1; then
    PACKAGES+=(npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if ((${#missing[@]} > 0)); then
    SUDO=""
    if [[ $(id -u) -ne 0 ]]; then
        SUDO="sudo"
    fi
    export DEBIAN_FRONTEND=noninteractive
    echo "Installing: ${missing[*]}"
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages of the browser tests (playwright-core, axe-core), pinned by package-lock.json.
# The browser is Debian's chromium: playwright must never download one of its own.
ROOT=$(cd "$(dirname "$0")/.." && pwd)
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
# npm ci only when a locked package is missing or installed at another version.
if ! (cd "$ROOT" && node -e '
    const locked = Object.entries(require("./package-lock.json").packages)
        .filter(([where]) => where.startsWith("node_modules/"));
    const installed = (where) => { try { return require(`./${where}/package.json`).version; } catch { return null; } };
    process.exit(locked.every(([where, info]) => installed(where) === info.version) ? 0 : 1);
' 2>/dev/null); then
    (cd "$ROOT" && npm ci --no-audit --no-fund --ignore-scripts)
fi
