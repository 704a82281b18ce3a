#!/bin/sh
# Checks that two source trees make the same tokens of every message: builds
# bench/token-list.cc against each tree and its build directory (the static
# libraries of the filter, mail and lower folders), runs both over every
# message of tests/data/corpus and of the SpamAssassin corpus (every *.txt
# under it) and over any further files or directories named, and compares
# what they print byte for byte: the status and the token text (content
# and the four header attributes) of the learning chain and of the
# classifying chain, from the bytes in memory and from the file.
#   bench/compare-tokens.sh OLD-TREE OLD-BUILD NEW-TREE NEW-BUILD [PATH...]
# Exits 0 when every message gives the same, 1 otherwise.
set -eu

if [ $# -lt 4 ]; then
    echo "usage: $0 OLD-TREE OLD-BUILD NEW-TREE NEW-BUILD [PATH...]" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
old_tree=$(realpath "$1"); old_build=$(realpath "$2")
new_tree=$(realpath "$3"); new_build=$(realpath "$4")
shift 4
corpus="${BRENVOK_BENCH_CACHE:-$HOME/.cache/brenvok-bench}/package/data"

work=$(mktemp -d "${TMPDIR:-/tmp}/brenvok-tokens-XXXXXX")
trap 'rm -rf "$work"' EXIT

# build TREE BUILD OUT: the tool against that tree's headers and libraries.
build() {
    libs=$(find "$2" -name 'libbrenvok_*.a' ! -path '*/_deps/*' \
        ! -name 'libbrenvok_driver.a' ! -name 'libbrenvok_mail_commands.a')
    # shellcheck disable=SC2046,SC2086 # word lists on purpose
    g++ -std=c++20 -O2 -I"$1" "$here/token-list.cc" -o "$3" \
        -Wl,--start-group $libs $(find "$2" -name 'libqdbm-depot-io.a') \
        -Wl,--end-group \
        $(pkg-config --cflags --libs glib-2.0 qdbm nettle) -lz \
        $(pkg-config --libs hiredis 2>/dev/null || true)
}
build "$old_tree" "$old_build" "$work/old-list"
build "$new_tree" "$new_build" "$work/new-list"

{
    find "$new_tree/tests/data/corpus" -type f
    if [ -d "$corpus" ]; then find "$corpus" -name '*.txt'; fi
    for p in "$@"; do find "$p" -type f; done
} | LC_ALL=C sort >"$work/files"
count=$(wc -l <"$work/files")

# The message files, a few hundred per process, in two processes per build.
run() {
    xargs -a "$work/files" -d '\n' -n 400 "$1" >"$2" 2>"$2.err"
}
run "$work/old-list" "$work/old" &
p1=$!
run "$work/new-list" "$work/new" &
p2=$!
wait "$p1"
wait "$p2"

status=0
if cmp -s "$work/old" "$work/new"; then
    echo "tokens: the same for all $count messages ($(wc -c <"$work/old") bytes of listing)"
else
    echo "tokens: differ"
    diff "$work/old" "$work/new" | head -n 20
    status=1
fi
sed -E 's/^\(process:[0-9]+\)/(process)/; s/ [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]+:/:/' \
    "$work/old.err" >"$work/old.warnings"
sed -E 's/^\(process:[0-9]+\)/(process)/; s/ [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]+:/:/' \
    "$work/new.err" >"$work/new.warnings"
if cmp -s "$work/old.warnings" "$work/new.warnings"; then
    echo "warnings: the same ($(grep -c WARNING "$work/old.warnings" || true) warnings)"
else
    echo "warnings: differ"
    diff "$work/old.warnings" "$work/new.warnings" | head -n 20
    status=1
fi
exit "$status"
