#!/bin/sh
# The recipes in examples/ agree on where junk goes: procmail, maildrop and
# Dovecot Sieve file it into the Maildir++ folder ~/Maildir/.Junk, and the
# mutt macro that learns a message as junk moves it there too. The macro's
# learning command is run as mutt runs it (the message on standard input).
# usage: junk-folder-of-recipes.sh BRENVOK_MAIL SOURCE_DIR
set -eu
built_mail=$1
src=$2
T=$(mktemp -d "${TMPDIR:-/tmp}/brenvok-junk-folder-XXXXXX")
trap 'rm -rf "$T"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
want='$HOME/Maildir/.Junk'

# procmail: MAILDIR, then the folder of the recipe on X-Brenvok: junk.
maildir=$(sed -n 's/^MAILDIR=\(.*\)\/$/\1/p' "$src/examples/procmailrc")
folder=$(sed -n '/^\* ^X-Brenvok: junk/{n;s/\/$//;p;}' "$src/examples/procmailrc")
[ "$maildir/$folder" = "$want" ] || fail "procmail files junk into $maildir/$folder"

maildrop=$(sed -n 's/^ *to "\(.*\)\/"$/\1/p' "$src/examples/mailfilter")
[ "$maildrop" = "$want" ] || fail "maildrop files junk into $maildrop"

# Sieve names the folder as IMAP does; Dovecot keeps "Junk" as .Junk in a
# Maildir++ Maildir.
sieve=$(sed -n 's/^ *fileinto :create "\(.*\)";$/\1/p' "$src/examples/brenvok.sieve")
[ "$sieve" = Junk ] || fail "Sieve files junk into $sieve"

# mutt: the S macro's pipe and save folder (~ is $HOME).
macro=$(grep '^macro index,pager S ' "$src/examples/muttrc")
pipe=$(printf '%s\n' "$macro" | sed -n 's/.*<pipe-message>\([^<]*\)<enter>.*/\1/p')
save=$(printf '%s\n' "$macro" | sed -n 's/.*<save-message>\([^<]*\)<enter>.*/\1/p')
case $save in
    "~/"*) save="\$HOME/${save#\~/}" ;;
esac
[ "$save" = "$want" ] || fail "the mutt macro S moves junk into $save, not $want"

case $pipe in
    "brenvok-mail "*) ;;
    *) fail "the mutt macro S pipes into: $pipe" ;;
esac
out=$(HOME=$T XDG_DATA_HOME= "$built_mail" ${pipe#brenvok-mail } < "$src/samples/junk-1.eml" 2>&1) ||
    fail "the mutt macro's '$pipe' exits with $?: $out"
[ "$out" = "learned 1 message as junk, 0 failed" ] || fail "the mutt macro's '$pipe' says: $out"
[ -s "$T/.local/share/Brenvok/junk.db" ] || fail "the mutt macro's '$pipe' learned nothing into ~/.local/share/Brenvok"

[ "$failures" -eq 0 ] && echo "ok: every recipe files junk into ~/Maildir/.Junk"
