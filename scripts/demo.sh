#!/bin/sh
# Installs what is needed, builds brenvok and shows its main job on the
# sample messages: learn two junk and two clean messages, then classify one
# message of each kind. Uses a data directory of its own, never the user's.
set -eu
cd "$(dirname "$0")/.."

./scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target brenvok -j "$(nproc 2>/dev/null || echo 2)" >/dev/null

XDG_DATA_HOME=$(mktemp -d "${TMPDIR:-/tmp}/brenvok-demo-XXXXXX")
export XDG_DATA_HOME
trap 'rm -rf "$XDG_DATA_HOME"' EXIT

run() {
    echo "\$ brenvok $*"
    status=0
    ./build/brenvok "$@" || status=$?
    echo "(exit status $status)"
    echo
}

run -j samples/junk-1.eml samples/junk-2.eml
run -c samples/clean-1.eml samples/clean-2.eml
run samples/unknown-junk.eml
run samples/unknown-clean.eml
run -s
