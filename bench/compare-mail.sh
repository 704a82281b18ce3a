#!/bin/sh
# Checks that two builds of brenvok-mail agree on the corpus protocol of
# bench/compare-builds.sh, which runs this beside its own comparison. Each
# build works in a data directory of its own:
#   learned:   learn --clean easy-ham-1 and learn --junk spam-1 (repeated
#              `rounds` times, with --force after the first, so that the
#              store grows as brenvok's does), then both once more without
#              --force (every message skipped: already in the ledger);
#              classify of easy-ham-2, hard-ham-1 and spam-2 in one
#              process, explain of every 25th test message and explain
#              --all of every 300th;
#   changed:   forget of every 10th training message and of a few test
#              messages never learned; learn --junk of 75 messages of
#              easy-ham-1 (50 moved from clean, 25 forgotten before and so
#              learned anew); learn --clean --unlearn of 88 (39 of them
#              moved, forgotten or copies of those: not learned as clean);
#              then train on every 20th message of spam-2 and every 5th of
#              hard-ham-1; classify and explain again.
# After each stage: the output of every command (with -v, a line per
# message), their exit statuses (through xargs: 123 when one exited 1-125),
# the dump, and the files status.dat, junk.db, clean.db and seen.db. A
# file whose bytes differ is compared by content: status.dat by its lines,
# the Depot files by their records as QDBM's dpmgr (Debian's qdbm-util,
# installed when missing) lists them, sorted; unsorted, the listing is in
# the order of the file, which tells "same records, other order" from
# other layout changes. Warnings on standard error are compared without
# process ids and times. The ledger records the day of learning: runs that
# cross midnight differ there.
#   bench/compare-mail.sh [-l] OLD-BRENVOK-MAIL NEW-BRENVOK-MAIL [rounds]
# -l: the files may differ as long as what they hold is the same.
# Exits 0 when everything compared is the same, 1 otherwise.
set -eu

files_must_match=1
if [ "${1:-}" = "-l" ]; then
    files_must_match=0
    shift
fi
if [ $# -lt 2 ]; then
    echo "usage: $0 [-l] OLD-BRENVOK-MAIL NEW-BRENVOK-MAIL [rounds]" >&2
    exit 2
fi
old=$(realpath "$1")
new=$(realpath "$2")
rounds="${3:-1}"
corpus="${BRENVOK_BENCH_CACHE:-$HOME/.cache/brenvok-bench}/package/data"
if [ ! -d "$corpus/spam-2" ]; then
    echo "no corpus at $corpus: run bench/run.sh once to fetch it" >&2
    exit 2
fi
if ! command -v dpmgr >/dev/null 2>&1; then
    if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q >&2
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q qdbm-util >&2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/brenvok-compare-mail-XXXXXX")
trap 'rm -rf "$work"' EXIT

list() { find "$corpus/$1" -name '*.txt' | LC_ALL=C sort; }
# pick CONDITION: the lines whose number NR meets the awk CONDITION.
pick() { awk "$1"; }
list easy-ham-1 >"$work/ham-train"
list spam-1 >"$work/spam-train"
{ list easy-ham-2; list hard-ham-1; list spam-2; } >"$work/tests"
pick 'NR % 25 == 1' <"$work/tests" >"$work/explain"
pick 'NR % 300 == 1' <"$work/tests" >"$work/explain-all"
{
    pick 'NR % 10 == 1' <"$work/ham-train"
    pick 'NR % 10 == 1' <"$work/spam-train"
    pick 'NR % 300 == 1' <"$work/tests"
} >"$work/forget"
pick 'NR % 50 == 3 || NR % 100 == 1' <"$work/ham-train" >"$work/move"
pick 'NR % 40 == 3 || NR % 100 == 11' <"$work/ham-train" >"$work/unlearn"
{
    list spam-2 | pick 'NR % 20 == 1' | sed 's/^/--junk=/'
    list hard-ham-1 | pick 'NR % 5 == 1' | sed 's/^/--clean=/'
} >"$work/train"

# step OUT NAME LIST ARGS...: runs brenvok-mail ARGS with the lines of LIST
# as further arguments, in one process, its output appended to OUT/NAME and
# its exit status to OUT/exits.
step() {
    out=$1 name=$2 args=$3
    shift 3
    rc=0
    xargs -a "$args" -d '\n' -s 2000000 "$@" >>"$out/$name" || rc=$?
    echo "$name: exit $rc" >>"$out/exits"
}

# snapshot OUT DATA: the dump and a copy of the files of DATA into OUT.
snapshot() {
    rc=0
    "$mail" -D "$2" dump >"$1/dump" || rc=$?
    echo "dump: exit $rc" >>"$1/exits"
    mkdir -p "$1/files"
    for f in status.dat junk.db clean.db seen.db; do
        if [ -e "$2/$f" ]; then cp "$2/$f" "$1/files/$f"; fi
    done
}

# run_build NAME PROGRAM: both stages into $work/NAME/learned and
# $work/NAME/changed.
run_build() {
    mail=$2
    data="$work/$1/data"
    learned="$work/$1/learned"
    changed="$work/$1/changed"
    mkdir -p "$learned" "$changed"
    exec 2>"$work/$1/stderr"
    i=0
    force=""
    while [ "$i" -lt "$rounds" ]; do
        step "$learned" learn "$work/ham-train" "$mail" -D "$data" -v learn --clean ${force:+"$force"}
        step "$learned" learn "$work/spam-train" "$mail" -D "$data" -v learn --junk ${force:+"$force"}
        force="--force"
        i=$((i + 1))
    done
    step "$learned" learn "$work/ham-train" "$mail" -D "$data" -v learn --clean
    step "$learned" learn "$work/spam-train" "$mail" -D "$data" -v learn --junk
    for stage in "$learned" "$changed"; do
        if [ "$stage" = "$changed" ]; then
            step "$changed" forget "$work/forget" "$mail" -D "$data" -v forget
            step "$changed" move "$work/move" "$mail" -D "$data" -v learn --junk
            step "$changed" unlearn "$work/unlearn" "$mail" -D "$data" -v learn --clean --unlearn
            step "$changed" train "$work/train" "$mail" -D "$data" -v train
        fi
        step "$stage" classify "$work/tests" "$mail" -D "$data" classify
        step "$stage" explain "$work/explain" "$mail" -D "$data" explain
        step "$stage" explain "$work/explain-all" "$mail" -D "$data" explain --all
        snapshot "$stage" "$data"
    done
}

run_build old "$old" &
old_pid=$!
run_build new "$new" &
new_pid=$!
wait "$old_pid"
wait "$new_pid"

status=0

# same WHAT OLD NEW: compares two outputs line by line, and tells lines
# that only come in another order from lines that differ.
same() {
    if cmp -s "$2" "$3"; then
        echo "  $1: the same ($(wc -l <"$2") lines)"
        return
    fi
    differ="$(diff "$2" "$3" | grep -c '^<' || true) of $(wc -l <"$2") lines differ"
    if [ "$(LC_ALL=C sort "$2" | cksum)" = "$(LC_ALL=C sort "$3" | cksum)" ]; then
        echo "  $1: $differ in place: the same lines in another order"
    else
        echo "  $1: $differ"
    fi
    diff "$2" "$3" | head -n 20 | sed 's/^/    /'
    status=1
}

# records FILE: the content of a data file in the order of the file.
records() {
    case "$1" in
    # Keys and values of the ledger are text; tokens and counts may be any bytes.
    */seen.db) dpmgr list "$1" ;;
    *.db) dpmgr list -ox "$1" ;;
    *) cat "$1" ;;
    esac
}

# same_file NAME OLD NEW: byte for byte, else by content.
same_file() {
    if [ ! -e "$2" ] && [ ! -e "$3" ]; then
        echo "  $1: written by neither build"
        return
    fi
    for side in old:"$2" new:"$3"; do
        if [ ! -e "${side#*:}" ]; then
            echo "  $1: not written by the ${side%%:*} build"
            status=1
            return
        fi
    done
    if cmp -s "$2" "$3"; then
        echo "  $1: byte-identical ($(wc -c <"$2") bytes)"
        return
    fi
    records "$2" >"$work/records-old"
    records "$3" >"$work/records-new"
    LC_ALL=C sort "$work/records-old" >"$work/content-old"
    LC_ALL=C sort "$work/records-new" >"$work/content-new"
    sizes="$(wc -c <"$2") and $(wc -c <"$3") bytes"
    case "$1" in *.db) unit=records ;; *) unit=lines ;; esac
    if ! cmp -s "$work/content-old" "$work/content-new"; then
        echo "  $1: content differs ($sizes; $(wc -l <"$work/content-old") and" \
            "$(wc -l <"$work/content-new") $unit); sorted $unit, old < new >:"
        diff "$work/content-old" "$work/content-new" | head -n 20 | sed 's/^/    /'
        status=1
        return
    fi
    if cmp -s "$work/records-old" "$work/records-new"; then
        order="in the same order"
    else
        order="in another order"
    fi
    echo "  $1: bytes differ ($sizes), same content ($(wc -l <"$work/content-old") $unit $order)"
    if [ "$files_must_match" -eq 1 ]; then status=1; fi
}

sed -E 's/^\(([a-z-]+):[0-9]+\)/(\1)/; s/ [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]+:/:/' \
    "$work/old/stderr" >"$work/old/warnings"
sed -E 's/^\(([a-z-]+):[0-9]+\)/(\1)/; s/ [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]+:/:/' \
    "$work/new/stderr" >"$work/new/warnings"
if cmp -s "$work/old/warnings" "$work/new/warnings"; then
    echo "brenvok-mail warnings: the same ($(grep -c WARNING "$work/old/warnings" || true) warnings)"
else
    echo "brenvok-mail warnings: differ"
    diff "$work/old/warnings" "$work/new/warnings" | head -n 20
    status=1
fi
for stage in learned changed; do
    if [ "$stage" = learned ]; then
        echo "brenvok-mail after learning:"
        outputs="exits learn classify explain dump"
    else
        echo "brenvok-mail after forget and train:"
        outputs="exits forget move unlearn train classify explain dump"
    fi
    for o in $outputs; do
        same "$o" "$work/old/$stage/$o" "$work/new/$stage/$o"
    done
    for f in status.dat junk.db clean.db seen.db; do
        same_file "$f" "$work/old/$stage/files/$f" "$work/new/$stage/files/$f"
    done
done
exit "$status"
