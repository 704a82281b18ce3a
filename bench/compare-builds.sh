#!/bin/sh
# Checks that two builds of brenvok agree on the corpus protocol. Each learns
# easy-ham-1 as clean and spam-1 as junk (repeated `rounds` times), then
# classifies easy-ham-2, hard-ham-1 and spam-2 in one process. Compared:
# the verdict lines of the whole test set, the token listing of `-s -v`
# (sorted, so that it does not depend on the order of the file), and the
# files junk.db, clean.db and status.dat byte for byte. Warnings are
# compared too, without their process ids and times. When both builds have
# a brenvok-mail beside brenvok, bench/compare-mail.sh compares those at the
# same time, on the same corpus: learn, classify, explain, forget and train,
# their output, the dump and status.dat, junk.db, clean.db and seen.db.
#   bench/compare-builds.sh [-l] OLD-BRENVOK NEW-BRENVOK [rounds]
# -l: the database files may differ as long as what they hold is the same.
# Exits 0 when everything compared is the same, 1 otherwise.
set -eu

files_must_match=1
if [ "${1:-}" = "-l" ]; then
    files_must_match=0
    shift
fi
if [ $# -lt 2 ]; then
    echo "usage: $0 [-l] OLD-BRENVOK NEW-BRENVOK [rounds]" >&2
    exit 2
fi
old=$(realpath "$1")
new=$(realpath "$2")
rounds="${3:-1}"
here=$(dirname "$0")
corpus="${BRENVOK_BENCH_CACHE:-$HOME/.cache/brenvok-bench}/package/data"
if [ ! -d "$corpus/spam-2" ]; then
    echo "no corpus at $corpus: run bench/run.sh once to fetch it" >&2
    exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/brenvok-compare-XXXXXX")
trap 'rm -rf "$work"' EXIT

list() { find "$corpus/$1" -name '*.txt' | LC_ALL=C sort; }
list easy-ham-1 >"$work/ham-train"
list spam-1 >"$work/spam-train"
{ list easy-ham-2; list hard-ham-1; list spam-2; } >"$work/tests"

# run_build NAME PROGRAM: learns, classifies and lists into $work/NAME.
run_build() {
    home="$work/$1/home"
    mkdir -p "$home"
    exec 2>"$work/$1/stderr"
    i=0
    while [ "$i" -lt "$rounds" ]; do
        xargs -a "$work/ham-train" -d '\n' env XDG_DATA_HOME="$home" "$2" -c
        xargs -a "$work/spam-train" -d '\n' env XDG_DATA_HOME="$home" "$2" -j
        i=$((i + 1))
    done
    # One process for the whole test set, as a mail program runs it.
    xargs -a "$work/tests" -d '\n' -s 2000000 env XDG_DATA_HOME="$home" "$2" \
        >"$work/$1/verdicts" || true
    XDG_DATA_HOME="$home" "$2" -s -v | LC_ALL=C sort >"$work/$1/listing"
}

mail_pid=""
if [ -x "$(dirname "$old")/brenvok-mail" ] && [ -x "$(dirname "$new")/brenvok-mail" ]; then
    # shellcheck disable=SC2046 # -l or nothing
    "$here/compare-mail.sh" $([ "$files_must_match" -eq 1 ] || echo -l) \
        "$(dirname "$old")/brenvok-mail" "$(dirname "$new")/brenvok-mail" "$rounds" \
        >"$work/mail-report" &
    mail_pid=$!
elif [ -x "$(dirname "$old")/brenvok-mail" ] || [ -x "$(dirname "$new")/brenvok-mail" ]; then
    echo "only one of the builds has a brenvok-mail beside brenvok" >&2
    exit 2
fi

run_build old "$old" &
old_pid=$!
run_build new "$new" &
new_pid=$!
wait "$old_pid"
wait "$new_pid"

status=0
for b in old new; do
    sed -E 's/^\(process:[0-9]+\)/(process)/; s/ [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]+:/:/' \
        "$work/$b/stderr" >"$work/$b/warnings"
done
if cmp -s "$work/old/warnings" "$work/new/warnings"; then
    echo "warnings: the same ($(grep -c WARNING "$work/old/warnings" || true) warnings)"
else
    echo "warnings: differ"
    diff "$work/old/warnings" "$work/new/warnings" | head -n 20
    status=1
fi
verdicts=$(wc -l <"$work/old/verdicts")
if cmp -s "$work/old/verdicts" "$work/new/verdicts"; then
    echo "verdict lines: the same ($verdicts lines)"
else
    echo "verdict lines: $(diff "$work/old/verdicts" "$work/new/verdicts" | grep -c '^<') of $verdicts differ"
    diff "$work/old/verdicts" "$work/new/verdicts" | head -n 20
    status=1
fi
if cmp -s "$work/old/listing" "$work/new/listing"; then
    echo "-s -v listing: the same ($(wc -l <"$work/old/listing") lines)"
else
    echo "-s -v listing: differs"
    diff "$work/old/listing" "$work/new/listing" | head -n 20
    status=1
fi
for f in junk.db clean.db status.dat; do
    if cmp -s "$work/old/home/Brenvok/$f" "$work/new/home/Brenvok/$f"; then
        echo "$f: byte-identical ($(wc -c <"$work/old/home/Brenvok/$f") bytes)"
    else
        echo "$f: differs ($(wc -c <"$work/old/home/Brenvok/$f") and $(wc -c <"$work/new/home/Brenvok/$f") bytes)"
        if [ "$files_must_match" -eq 1 ]; then status=1; fi
    fi
done
if [ -n "$mail_pid" ]; then
    mail_status=0
    wait "$mail_pid" || mail_status=$?
    cat "$work/mail-report"
    if [ "$mail_status" -ne 0 ]; then status=1; fi
else
    echo "brenvok-mail: none beside either brenvok, not compared"
fi
exit "$status"
