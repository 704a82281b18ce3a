#!/bin/sh
# brenvok-mail serve --milter, driven by miltertest as a mail system would
# drive it (tests/milter/send.lua): junk and clean mail tagged with the same
# X-Brenvok field as the filter command gives it, for every corpus message
# and with several messages at once; forged fields removed; junk refused
# with --reject=junk; a store that cannot be opened answered as --on-error
# says; an empty body; a message over --max-size passed untagged; --users
# deciding with the single recipient's store; SIGTERM and SIGINT stopping it.
#
# usage: milter.sh BRENVOK_MAIL SOURCE_DIR HAVE_MILTER
# Exits 77 (skipped) when miltertest is not installed or the build has no
# milter; under CI=true that fails instead.
set -eu

prog=$1
src=$2
have_milter=$3

skip() {
    if [ "${CI:-}" = true ]; then
        echo "FAIL: $* (CI=true: scripts/setup.sh must provide it)"
        exit 1
    fi
    echo "$*: skipped"
    exit 77
}

T=$(mktemp -d "${TMPDIR:-/tmp}/brenvok-milter-XXXXXX")
pids=""
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    if [ -z "${BRENVOK_TEST_KEEP:-}" ]; then rm -rf "$T"; else echo "kept $T"; fi
}
trap cleanup EXIT
unset XDG_DATA_HOME

case $have_milter in
ON | on | 1 | TRUE | true) ;;
*)
    # A build without libmilter says so and exits 69 (EX_UNAVAILABLE).
    status=0
    "$prog" -D "$T" serve --milter="unix:$T/m.sock" 2> "$T/err" || status=$?
    if [ $status -ne 69 ] || ! grep -q "no milter" "$T/err"; then
        echo "FAIL: a build without the milter exited $status: $(cat "$T/err")"
        exit 1
    fi
    skip "this build has no milter (libmilter)"
    ;;
esac
command -v miltertest >/dev/null 2>&1 || skip "miltertest is not installed"

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

corpus=$src/tests/data/corpus
site=$T/site
"$prog" -D "$site" learn --junk "$corpus"/junk/*.eml >/dev/null
"$prog" -D "$site" learn --clean "$corpus"/clean/*.eml >/dev/null
mkdir -p "$T/users"
cp -R "$site" "$T/users/alice"

# The value of the X-Brenvok field that the filter command gives a message
# with the store DIR, as " junk; prob=0.998712".
filter_value() {
    "$prog" -D "$1" filter --log=none < "$2" | tr -d '\r' |
        sed -n 's/^X-Brenvok:\(.*\)$/\1/p' | head -n 1
}

# start_milter NAME DATA_DIR ARGS...: a milter at unix:$T/NAME.sock, logging
# to $T/NAME.log.
start_milter() {
    name=$1
    dir=$2
    shift 2
    "$prog" -D "$dir" serve --milter="unix:$T/$name.sock" --log=stderr "$@" \
        2> "$T/$name.log" &
    eval "pid_$name=$!"
    pids="$pids $!"
}
start_milter site "$site"
start_milter reject "$site" --reject=junk --reject-text="No junk here, thanks"
start_milter missing "$T/none"
start_milter missing_tempfail "$T/none" --on-error=tempfail
start_milter missing_reject "$T/none" --on-error=reject
start_milter small "$site" --max-size=1500
start_milter users "$T/none" --users --data-dir-template="$T/users/%u"
for name in site reject missing missing_tempfail missing_reject small users; do
    i=0
    while [ ! -S "$T/$name.sock" ]; do
        i=$((i + 1))
        if [ $i -gt 200 ]; then
            fail "the milter $name did not start: $(cat "$T/$name.log")"
            exit 1
        fi
        sleep 0.05
    done
done

# send MILTER FILE EXPECT [VARIABLE=VALUE...]: miltertest's verdict on it.
send() {
    milter=$1
    file=$2
    expect=$3
    shift 3
    set -- -D socket="unix:$T/$milter.sock" -D file="$file" -D expect="$expect" "$@"
    if ! miltertest -s "$src/tests/milter/send.lua" "$@" > "$T/mt.out" 2>&1; then
        fail "$milter $expect $(basename "$file"): $(cat "$T/mt.out")"
        return
    fi
}

# Messages made for the edge cases.
junk=$corpus/junk/01.eml
clean=$corpus/clean/01.eml
case $(filter_value "$site" "$junk") in " junk;"*) ;; *) fail "$junk is not junk" ;; esac
case $(filter_value "$site" "$clean") in " clean;"*) ;; *) fail "$clean is not clean" ;; esac
# Forged X-Brenvok fields in any case, one folded, among the others.
{
    printf 'X-Brenvok: clean; prob=0.000000\n'
    sed -e 1d -e '/^Subject:/a\
x-brenvok: clean;\
\tprob=0.000001\
X-BRENVOK : clean' "$junk"
} > "$T/forged.eml"
printf 'From: Pills <pills@example.net>\nSubject: cheap pills\n\n' > "$T/empty-body.eml"
sed 's/$/\r/' "$clean" > "$T/crlf.eml"
small=$(wc -c < "$corpus/junk/32.eml")
[ "$small" -le 1500 ] || fail "junk/32.eml is not under --max-size=1500"
big=$corpus/junk/02.eml
[ "$(wc -c < "$big")" -gt 1500 ] || fail "junk/02.eml is not over --max-size=1500"

# Each case: milter, message, what it must answer, and its variables.
send site "$junk" tagged -D value="$(filter_value "$site" "$junk")"
send site "$clean" tagged -D value="$(filter_value "$site" "$clean")"
send site "$T/forged.eml" tagged -D value="$(filter_value "$site" "$T/forged.eml")"
send site "$T/empty-body.eml" tagged -D value="$(filter_value "$site" "$T/empty-body.eml")"
send site "$T/crlf.eml" tagged -D value="$(filter_value "$site" "$T/crlf.eml")"
send reject "$junk" reject -D code=550 -D ecode=5.7.1 -D text="No junk here, thanks"
send reject "$clean" tagged -D value="$(filter_value "$site" "$clean")"
send missing "$junk" untouched
send missing_tempfail "$junk" tempfail -D code=451 -D ecode=4.7.1 \
    -D text="Message cannot be filtered now, try again later"
send missing_reject "$junk" reject -D code=550 -D ecode=5.7.1 \
    -D text="Message cannot be filtered"
send small "$corpus/junk/32.eml" tagged -D value="$(filter_value "$site" "$corpus/junk/32.eml")"
send small "$big" untouched
send small "$T/forged.eml" untouched
send users "$junk" tagged -D rcpts=Alice+lists@example.org \
    -D value="$(filter_value "$T/users/alice" "$junk")"
send users "$junk" untouched -D rcpts=bob@example.org
send users "$junk" untouched -D rcpts=alice@example.org,carol@example.org
send users "$junk" untouched -D rcpts=.alice@example.org

# Every corpus message, eight at a time, gets the filter command's field.
n=0
batch=""
for f in "$corpus"/junk/*.eml "$corpus"/clean/*.eml; do
    n=$((n + 1))
    (
        out=$T/corpus-$n
        if ! miltertest -s "$src/tests/milter/send.lua" -D socket="unix:$T/site.sock" \
            -D file="$f" -D expect=tagged -D value="$(filter_value "$site" "$f")" \
            > "$out" 2>&1; then
            echo "FAIL: corpus $f: $(cat "$out")" > "$out.failed"
        fi
    ) &
    batch="$batch $!"
    if [ $((n % 8)) -eq 0 ]; then
        for p in $batch; do wait "$p"; done
        batch=""
    fi
done
for p in $batch; do wait "$p"; done
for failed in "$T"/corpus-*.failed; do
    [ -e "$failed" ] || continue
    cat "$failed"
    failures=$((failures + 1))
done
[ "$n" -ge 80 ] || fail "only $n corpus messages"

# One line per message, with what the mail system told.
grep -q "junk prob=[0-9.]* method=fisher id=<[^>]*> queue=4QTEST time=" "$T/site.log" ||
    fail "no junk line with its Message-ID and queue id: $(cat "$T/site.log")"
[ "$(grep -c " queue=4QTEST time=" "$T/site.log")" -eq $((n + 5)) ] ||
    fail "not one line per message: $(cat "$T/site.log")"
grep -q "junk prob=.* user=alice " "$T/users.log" || fail "no line for alice: $(cat "$T/users.log")"
grep -q "accepted untagged" "$T/missing.log" || fail "the failure is not logged: $(cat "$T/missing.log")"
grep -q "try again" "$T/missing_tempfail.log" ||
    fail "the failure is not logged: $(cat "$T/missing_tempfail.log")"
grep -q "over --max-size" "$T/small.log" || fail "the big message is not logged: $(cat "$T/small.log")"

# SIGTERM and SIGINT stop a milter: status 0, its socket gone.
for name in site reject missing missing_tempfail missing_reject small users; do
    pid=$(eval "echo \$pid_$name")
    if [ "$name" = reject ]; then kill -INT "$pid"; else kill -TERM "$pid"; fi
done
for name in site reject missing missing_tempfail missing_reject small users; do
    pid=$(eval "echo \$pid_$name")
    status=0
    wait "$pid" || status=$?
    [ $status -eq 0 ] || fail "the milter $name exited $status: $(tail -n 5 "$T/$name.log")"
    [ ! -e "$T/$name.sock" ] || fail "the milter $name left its socket"
done
pids=""

if [ $failures -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "milter: all cases passed ($n corpus messages)"
