#!/bin/sh
# Learning 1,000 messages through brenvok-mail from one mbox, a Maildir or
# an MH folder leaves exactly the databases that brenvok leaves when it
# learns the same messages as files: every token and every count.
#
# The messages are the fixtures of tests/data/mail and samples/, each with
# a serial line of its own; some have CRLF line ends, some body lines that
# start with "From " (with no date, quoted as ">From ", or, under a right
# Content-Length, a whole unquoted From_ line, as Dovecot writes them).
#
# usage: mailbox-learn.sh BRENVOK_MAIL BRENVOK SOURCE_DIR
set -eu
mail=$1
brenvok=$2
src=$3

T=$(mktemp -d "${TMPDIR:-/tmp}/brenvok-mailbox-learn-XXXXXX")
trap 'rm -rf "$T"' EXIT
unset XDG_DATA_HOME

from_line="From sender@example.org Thu Mar  7 09:15:02 2024"
mkdir -p "$T/files" "$T/Maildir/new" "$T/Maildir/cur" "$T/Maildir/tmp" "$T/mh"
set -- "$src"/tests/data/mail/*.eml "$src"/samples/*.eml
count=$#
: > "$T/all.mbox"
i=1
while [ $i -le 1000 ]; do
    n=$(( (i - 1) % count + 1 ))
    eval "fixture=\${$n}"
    name=$(printf '%04d.eml' $i)
    f=$T/files/$name
    if [ $((i % 13)) -eq 0 ]; then
        body=$(printf 'hello %d\n\n%s\nnot a separator here\n' $i "$from_line")
        {
            printf 'From: Dove <dove@example.org>\nSubject: stored by Dovecot %d\n' $i
            printf 'Content-Length: %d\n\n' $(( ${#body} + 1 ))
            printf '%s\n' "$body"
        } > "$f"
    else
        {
            cat "$fixture"
            printf '\nserial %d word%d\n' $i $i
            if [ $((i % 5)) -eq 0 ]; then printf '\nFrom here on, an unquoted line\n'; fi
            if [ $((i % 11)) -eq 0 ]; then printf '\n>%s\n' "$from_line"; fi
        } > "$f"
        if [ $((i % 7)) -eq 0 ]; then
            sed 's/$/\r/' "$f" > "$f.crlf"
            mv "$f.crlf" "$f"
        fi
    fi
    { printf '%s\n' "$from_line"; cat "$f"; echo; } >> "$T/all.mbox"
    if [ $((i % 2)) -eq 0 ]; then
        cp "$f" "$T/Maildir/cur/1709800000.M${i}P1.example:2,S"
    else
        cp "$f" "$T/Maildir/new/1709800000.M${i}P1.example"
    fi
    cp "$f" "$T/mh/$i"
    i=$((i + 1))
done

# Every token with its counts, and the learn counters.
dump() {
    XDG_DATA_HOME=$1 "$brenvok" -s -v | LC_ALL=C sort
}

XDG_DATA_HOME=$T/by-files "$brenvok" -j "$T"/files/*.eml > /dev/null 2>&1
dump "$T/by-files" > "$T/by-files.txt"
if ! grep -qx 'junk_learned_num: 1000' "$T/by-files.txt"; then
    echo "brenvok did not learn the 1000 files:"
    grep learned_num "$T/by-files.txt"
    exit 1
fi

failures=0
for source in all.mbox Maildir mh; do
    status=0
    # brenvok learns every file, also one whose words another file repeats;
    # --force keeps brenvok-mail's ledger from counting such a message once.
    "$mail" -q -D "$T/by-$source/Brenvok" learn --junk --force "$T/$source" 2> "$T/$source.err" ||
        status=$?
    if [ $status -ne 0 ]; then
        echo "learn of $source: exit status $status"
        cat "$T/$source.err"
        failures=$((failures + 1))
        continue
    fi
    dump "$T/by-$source" > "$T/by-$source.txt"
    if ! cmp -s "$T/by-files.txt" "$T/by-$source.txt"; then
        echo "learning $source differs from learning the files:"
        diff "$T/by-files.txt" "$T/by-$source.txt" | head -20
        failures=$((failures + 1))
    fi
done
[ $failures -eq 0 ]
echo "1000 messages from an mbox, a Maildir and an MH folder: the same databases as from files"
