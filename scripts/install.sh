#!/usr/bin/env bash
# Installs Orvanta for good: copies the program's sources and data into the installation root ~/.orvanta/source,
# builds the program there (so the installed copy finds its dashboard, data and settings file beside it), and links
# the command into ~/.local/bin. Run it again to update; the build, the settings file and the logs in the
# installation root are kept, and persona data under ~/.orvanta is never touched.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
data_root="$HOME/.orvanta"
root="$data_root/source"
bin_dir="$HOME/.local/bin"

fail() {
    printf 'Cannot install Orvanta: %s\n' "$1" >&2
    exit 1
}

# A writable directory at $1, created when missing.
writable_dir() {
    if [[ -e $1 && ! -d $1 ]]; then
        fail "$1 exists and is not a directory."
    fi
    mkdir -p "$1" 2>/dev/null || fail "$1 cannot be created."
    [[ -w $1 && -x $1 ]] || fail "$1 is not writable."
}

# Everything is checked before anything is changed.
writable_dir "$data_root"
writable_dir "$root"
writable_dir "$bin_dir"

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
$SUDO bash "$source_dir/scripts/setup.sh"

if [[ $source_dir != "$root" ]]; then
    # The files a checkout holds (tracked, or new and not ignored), staged first so that a failed copy leaves the
    # installed tree as it was.
    stage=$(mktemp -d "$data_root/.install-XXXXXX")
    trap 'rm -rf "$stage"' EXIT
    if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
            tar -cf - -C "$source_dir" --null --no-recursion --ignore-failed-read -T - 2>/dev/null |
            tar -xf - -C "$stage"
    else
        tar -cf - -C "$source_dir" --exclude='./build*' --exclude=./logs --exclude=./node_modules --exclude=./.env \
            --exclude=./.git . | tar -xf - -C "$stage"
    fi
    shopt -s dotglob nullglob
    for entry in "$root"/*; do
        case ${entry##*/} in
            build | bin | logs | .env) ;;
            *) rm -rf -- "$entry" ;;
        esac
    done
    cp -a "$stage"/. "$root"/
    shopt -u dotglob nullglob
fi

cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Release \
    -DORVANTA_TESTS=OFF -DORVANTA_BENCH=OFF >/dev/null
cmake --build "$root/build" --target orvanta

mkdir -p "$root/bin"
# The command-line tool runs the serving and environment programs from its own directory: all go in side by side.
for program in orvanta-daemon orvanta-env orvanta; do
    install -m 0755 "$root/build/src/cli/$program" "$root/bin/$program.new"
    mv -f "$root/bin/$program.new" "$root/bin/$program"
done
ln -sfn "$root/bin/orvanta" "$bin_dir/orvanta"

echo "Orvanta is installed in $root; the command is $bin_dir/orvanta."
case ":$PATH:" in
    *":$bin_dir:"*) ;;
    *) echo "Add $bin_dir to your PATH to run it as 'orvanta'." ;;
esac
echo "Run it in the background from every login on: orvanta service start"
