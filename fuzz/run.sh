#!/bin/sh
# Builds the libFuzzer targets with clang and runs all five side by side for
# a bounded time, on a seed corpus made from the project's message fixtures.
#   fuzz/run.sh [seconds] [workers per target]    (default 300 and 1)
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
if ! command -v clang++ >/dev/null 2>&1; then
    if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q clang libclang-rt-14-dev
fi
seconds="${1:-300}"
workers="${2:-1}"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DBRENVOK_FUZZ=ON \
    -DBRENVOK_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$(nproc 2>/dev/null || echo 2)" >/dev/null

root=$(pwd)
work="${BRENVOK_FUZZ_WORK:-build-fuzz/work}"
mkdir -p "$work"
work=$(cd "$work" && pwd)
for target in message html header wordsep mbox; do
    corpus="$work/corpus-$target"
    mkdir -p "$corpus" "$work/crashes-$target"
    cp tests/data/mail/*.eml samples/*.eml "$corpus"/
    if [ -d "tests/data/fuzz/$target" ]; then
        cp "tests/data/fuzz/$target"/* "$corpus"/
    fi
    (cd "$work/crashes-$target" &&
        ASAN_OPTIONS=detect_leaks=1 "$root/build-fuzz/fuzz-$target" \
            -fork="$workers" -ignore_crashes=1 -max_total_time="$seconds" \
            -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
            "$corpus" >"$work/log-$target.txt" 2>&1) &
done
wait
for target in message html header wordsep mbox; do
    found=$(find "$work/crashes-$target" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
    echo "$target: $(ls "$work/corpus-$target" | wc -l) corpus inputs, $found findings"
    tail -n 2 "$work/log-$target.txt"
done
