#!/bin/sh
# How long each command of brenvok-mail waits for the lock unless told
# otherwise is stated once in the README (its table of commands) and once in
# brenvok-mail(1) (--lock-timeout), and both say what the command table of
# the program uses: no other "by default" for --lock-timeout anywhere.
# usage: lock-timeouts-in-docs.sh SOURCE_DIR
set -eu
src=$1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The seconds of a constant of brenvok-mail/commands.h.
seconds() {
    sed -n "s/^inline constexpr double $1 = \([0-9.]*\);\$/\1/p" "$src/brenvok-mail/commands.h"
}
read=$(seconds kReadLockTimeout)
write=$(seconds kWriteLockTimeout)
train=$(seconds kTrainLockTimeout)
care=$(seconds kCareLockTimeout)
[ -n "$read" ] && [ -n "$write" ] && [ -n "$train" ] && [ -n "$care" ] ||
    { echo "FAIL: the lock timeouts of brenvok-mail/commands.h were not found"; exit 1; }

# The README's table: the row of each command ends with its wait.
row() {
    grep "^| \`$1" "$src/README.md" | head -n 1
}
expect_row() {  # COMMAND ENDING
    r=$(row "$1")
    case $r in
        *"$2 |") ;;
        *) fail "README's row of $1 does not end with '$2': $r" ;;
    esac
}
for c in classify explain stats; do expect_row "$c" "waits $read s"; done
for c in learn forget; do expect_row "$c" "waits $write s for each"; done
expect_row train "waits $train s"
for c in dump compact check; do expect_row "$c" "waits $care s"; done

# Nowhere else does the README give --lock-timeout a default: no sentence
# (lines joined) names it and a default.
others=$(tr '\n' ' ' < "$src/README.md" | grep -o -- '--lock-timeout[^.;]*default' || true)
[ -z "$others" ] || fail "README gives --lock-timeout a default outside its table: $others"

# The man page's --lock-timeout, joined into one line.
page=$(awk '/^\*--lock-timeout\*/ { on = 1; next } on && /^\*/ { exit } on' \
    "$src/doc/brenvok-mail.1.scd" | tr '\n\t' '  ' | tr -s ' ')
want="*classify*, *explain* and *stats* wait $read seconds, *learn* and *forget* $write seconds, *train* and the commands that care for the databases $care seconds"
[ "$train" = "$care" ] || fail "train ($train s) and the care commands ($care s) differ: the man page names them together"
case $page in
    *"$want"*) ;;
    *) fail "brenvok-mail(1)'s --lock-timeout does not say: $want; it says: $page" ;;
esac

[ "$failures" -eq 0 ] && echo "ok: the lock timeouts are stated once each, as the program has them"
