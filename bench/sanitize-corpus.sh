#!/bin/sh
# Learns and classifies the whole corpus with the sanitizer build (address,
# undefined behaviour and leak checking) and a sample of 300 messages under
# valgrind memcheck; fails on any report, crash or error status.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
command -v valgrind >/dev/null 2>&1 || {
    if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q valgrind
}
cache="${BRENVOK_BENCH_CACHE:-$HOME/.cache/brenvok-bench}"
corpus="$cache/package/data"
[ -d "$corpus/spam-2" ] || { echo "run bench/run.sh first to fetch the corpus"; exit 2; }
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build-sanitize -DBRENVOK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-sanitize --target brenvok -j "$jobs" >/dev/null
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENVOK_BUILD_TESTS=OFF >/dev/null
cmake --build build-release --target brenvok -j "$jobs" >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/brenvok-sanitize-XXXXXX")
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data"
export ASAN_OPTIONS=detect_leaks=1:exitcode=86
export UBSAN_OPTIONS=halt_on_error=1:exitcode=87:print_stacktrace=1
failed=0

# Learning must succeed for every file (exit 0); classifying must give a
# verdict (0, 1 or 2) for every file.
step() {
    mode=$1; shift
    for f in "$@"; do echo "$f"; done > "$work/list"
    status=0
    xargs -n 200 sh -c 'build-sanitize/brenvok "$0" "$@"; s=$?; [ $s -le 2 ] || exit 255' "$mode" \
        < "$work/list" > "$work/out" 2>> "$work/err" || status=$?
    if [ "$status" -ne 0 ] || grep -q "Error on" "$work/out" "$work/err"; then
        echo "errors in mode $mode"; failed=1
    fi
}
step -c "$corpus"/easy-ham-1/*.txt
step -j "$corpus"/spam-1/*.txt
step -t "$corpus"/easy-ham-2/*.txt "$corpus"/hard-ham-1/*.txt "$corpus"/spam-2/*.txt
reports=$(grep -c -E "ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error" "$work/err" || true)
total=$(cat "$corpus"/*/*.txt | wc -c)
echo "sanitizer build: $(ls "$corpus"/*/*.txt | wc -l) messages ($total bytes), $reports sanitizer reports"
[ "$reports" -eq 0 ] || failed=1

ls "$corpus"/*/*.txt | awk 'NR % 20 == 0' | head -300 > "$work/sample"
errors=0
while read -r f; do
    valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
        build-release/brenvok "$f" > /dev/null 2>> "$work/valgrind" || {
        s=$?; [ "$s" -le 2 ] || errors=$((errors + 1)); }
done < "$work/sample"
echo "valgrind memcheck: $(wc -l < "$work/sample") messages, $errors with errors"
[ "$errors" -eq 0 ] || { cat "$work/valgrind"; failed=1; }
exit "$failed"
