#!/bin/sh
# brenvok-mail filter under real mail programs, run with the recipes from
# examples/ (the same text as the README): a junk message is filed as junk,
# a clean one as clean, and with the databases missing, or locked by a
# learner past the filter's deadline, the message is delivered unchanged.
#
# usage: mail-systems.sh procmail|maildrop|sieve|postfix BRENVOK_MAIL BRENVOK
#                        HOLD_STORE_LOCK SOURCE_DIR
# Exits 77 (skipped) when the mail program is not installed.
set -eu

system=$1
built_mail=$2
built_brenvok=$3
hold_store_lock=$4
src=$5

case $system in
    procmail) needs=procmail ;;
    maildrop) needs=maildrop ;;
    sieve) needs="sieve-test sievec" ;;
    postfix) needs=mktemp ;;
    *) echo "unknown mail system: $system" >&2; exit 2 ;;
esac
for p in $needs; do
    if ! command -v "$p" >/dev/null 2>&1; then
        echo "$p is not installed (scripts/setup.sh installs it): skipped"
        exit 77
    fi
done

T=$(mktemp -d "${TMPDIR:-/tmp}/brenvok-mail-systems-XXXXXX")
holder=""
cleanup() {
    if [ -n "$holder" ]; then kill "$holder" 2>/dev/null || true; fi
    if [ -n "${service:-}" ]; then kill "$service" 2>/dev/null || true; fi
    if [ -z "${BRENVOK_TEST_KEEP:-}" ]; then rm -rf "$T"; else echo "kept $T"; fi
}
trap cleanup EXIT
unset XDG_DATA_HOME

failures=0
fail() {
    echo "FAIL ($system): $*"
    failures=$((failures + 1))
}

# The programs are copied in, so that an unprivileged user can run them
# wherever the build lives.
mkdir -p "$T/bin"
cp "$built_mail" "$T/bin/brenvok-mail"
cp "$built_brenvok" "$T/bin/brenvok"
# The same filter told to fail (exit 70, no output) whenever it cannot
# classify, to show that the recipes then leave the message to the host.
cat > "$T/bin/brenvok-mail-failing" <<EOF
#!/bin/sh
exec "$T/bin/brenvok-mail" "\$@" --on-error=fail
EOF
chmod 755 "$T" "$T/bin" "$T/bin/brenvok-mail" "$T/bin/brenvok" "$T/bin/brenvok-mail-failing"
prog="$T/bin/brenvok-mail"

# An example recipe, running $prog where it names the program.
example() {
    sed -e "s#/usr/bin/brenvok-mail #$prog #g" \
        -e "s#\"brenvok-mail #\"$prog #g" \
        -e "s#| brenvok-mail #| $prog #g" \
        "$src/examples/$1"
}

junk=$src/samples/unknown-junk.eml
clean=$src/samples/unknown-clean.eml

# A home whose data directory learned the sample mail, and one that has none.
trained=$T/trained
mkdir -p "$trained"
HOME=$trained "$T/bin/brenvok" -j "$src/samples/junk-1.eml" "$src/samples/junk-2.eml" >/dev/null
HOME=$trained "$T/bin/brenvok" -c "$src/samples/clean-1.eml" "$src/samples/clean-2.eml" >/dev/null
untrained=$T/untrained
mkdir -p "$untrained"

# A learner holding both databases' locks past the filter's deadline.
hold_lock() {
    : > "$T/held"
    "$hold_store_lock" "$trained/.local/share/Brenvok" > "$T/held" &
    holder=$!
    i=0
    while [ "$(cat "$T/held")" != held ]; do
        i=$((i + 1))
        if [ $i -gt 200 ] || ! kill -0 "$holder" 2>/dev/null; then
            fail "the databases could not be held"
            return
        fi
        sleep 0.05
    done
}
release_lock() {
    kill -TERM "$holder"
    if ! wait "$holder"; then fail "the databases were not closed cleanly"; fi
    holder=""
}

# Each delivery goes into a fresh Maildir below $T/run (or, for Postfix,
# into a stub sendmail); deliver HOME MESSAGE sets $status.
fresh_maildir() {
    rm -rf "$T/run" "$1/Maildir"
    mkdir -p "$T/run"
    for d in "$1/Maildir" "$1/Maildir/.Junk" "$1/Maildir/.Uncertain"; do
        mkdir -p "$d/cur" "$d/new" "$d/tmp"
    done
}

case $system in
procmail)
    deliver() {
        fresh_maildir "$1"
        example procmailrc > "$T/procmailrc"
        status=0
        procmail -m HOME="$1" "$T/procmailrc" < "$2" || status=$?
    }
    ;;
maildrop)
    deliver() {
        fresh_maildir "$1"
        # maildrop takes HOME and SHELL from the password entry of the user
        # it runs as, not from the environment: the filter file sets them.
        { echo "HOME=\"$1\""; echo 'SHELL="/bin/sh"'; example mailfilter; } > "$T/mailfilter"
        chmod 600 "$T/mailfilter"
        status=0
        maildrop "$T/mailfilter" < "$2" || status=$?
    }
    ;;
sieve)
    mkdir -p "$T/sieve-filter"
    cp "$src/examples/brenvok.sieve" "$T/brenvok.sieve"
    printf 'keep;\n' > "$T/user.sieve"
    # The example configuration, pointed at this directory; Dovecot refuses
    # mail access as root, so root runs the tool as nobody.
    {
        echo "first_valid_uid = 0"
        echo "first_valid_gid = 0"
        sed -e "s|/usr/lib/dovecot/sieve-filter|$T/sieve-filter|" \
            -e "s|/etc/dovecot/sieve/brenvok.sieve|$T/brenvok.sieve|" \
            "$src/examples/dovecot-90-sieve.conf"
    } > "$T/dovecot.conf"
    as_user=""
    user=$(id -un)
    if [ "$(id -u)" -eq 0 ]; then
        user=nobody
        as_user="setpriv --reuid=nobody --regid=$(id -g nobody) --clear-groups"
        chown -R nobody "$T"
        chown root "$T/sieve-filter"
    fi
    if ! $as_user sievec -c "$T/dovecot.conf" "$T/brenvok.sieve" > "$T/sievec.out" 2>&1; then
        fail "sievec rejects examples/brenvok.sieve: $(cat "$T/sievec.out")"
    fi
    deliver() {
        fresh_maildir "$1"
        [ -z "$as_user" ] || chown -R nobody "$1"
        # Dovecot runs no program that others may change.
        example dovecot-sieve-filter-brenvok > "$T/sieve-filter/brenvok"
        chmod 755 "$T/sieve-filter/brenvok"
        status=0
        # sieve-test runs the scripts that sieve_before names only when told
        # with -s; the user's own script just keeps the message.
        $as_user env HOME="$1" USER="$user" sieve-test -c "$T/dovecot.conf" -e \
            -l "maildir:$1/Maildir" -s "$T/brenvok.sieve" "$T/user.sieve" "$2" \
            > "$T/run/sieve-test.out" 2>&1 || status=$?
    }
    ;;
postfix)
    # Run as it stands: the defaults it would use under Postfix are
    # overridden from the environment.
    cp "$src/examples/postfix-filter" "$T/postfix-filter"
    mkdir -p "$T/spool"
    # Postfix's sendmail, as a stub that keeps what it was given.
    cat > "$T/bin/sendmail" <<EOF
#!/bin/sh
printf '%s\n' "\$*" > "$T/run/sendmail.args"
cat > "$T/run/sendmail.msg"
EOF
    chmod 755 "$T/bin/sendmail"
    deliver() {
        rm -rf "$T/run"
        mkdir -p "$T/run"
        status=0
        env -i PATH=/usr/bin:/bin BRENVOK_MAIL="$prog" \
            BRENVOK_DATA="$1/.local/share/Brenvok" BRENVOK_SPOOL="$T/spool" \
            SENDMAIL="$T/bin/sendmail" \
            "$T/postfix-filter" -f sender@example.org -- you@example.com < "$2" || status=$?
        if [ -e "$T/run/sendmail.args" ] &&
            [ "$(cat "$T/run/sendmail.args")" != "-G -i -f sender@example.org -- you@example.com" ]; then
            fail "sendmail was called with: $(cat "$T/run/sendmail.args")"
        fi
        if [ -n "$(ls -A "$T/spool")" ]; then fail "the spool was left with: $(ls "$T/spool")"; fi
    }
    ;;
esac

# The one message delivered, in FOLDER (INBOX or Junk); "" when there is
# not exactly one message in the whole mailbox. Postfix files nothing: its
# mailbox side files on the header; the message is what went to sendmail.
delivered() {
    if [ "$system" = postfix ]; then
        if [ -e "$T/run/sendmail.msg" ]; then echo "$T/run/sendmail.msg"; fi
        return
    fi
    all=$(find "$2/Maildir" -path '*/new/*' -type f -o -path '*/cur/*' -type f)
    if [ "$(echo "$all" | grep -c .)" -ne 1 ]; then
        echo "$all" >&2
        return
    fi
    case $1 in
        INBOX) find "$2/Maildir/new" "$2/Maildir/cur" -type f ;;
        *) find "$2/Maildir/.$1/new" "$2/Maildir/.$1/cur" -type f ;;
    esac
}

# The bytes a message is delivered as: procmail ends the output of every
# filter with an empty line, so it adds one line end to a message that
# does not end with an empty line already.
as_delivered() {
    cat "$1"
    if [ "$system" = procmail ] && [ "$(tail -c 2 "$1" | od -An -c | tr -d ' ')" != '\n\n' ]; then
        echo
    fi
}

# expect_verdict NAME FOLDER VERDICT HOME MESSAGE: delivered into FOLDER,
# first line an X-Brenvok field with VERDICT, then the message unchanged.
expect_verdict() {
    deliver "$4" "$5"
    if [ "$status" -ne 0 ]; then fail "$1: exit status $status"; fi
    f=$(delivered "$2" "$4")
    if [ -z "$f" ]; then fail "$1: not delivered (into $2)"; return; fi
    if ! head -n 1 "$f" | grep -Eq "^X-Brenvok: $3; prob=[01]\\.[0-9]{6}\$"; then
        fail "$1: first line is: $(head -n 1 "$f")"
    fi
    as_delivered "$5" > "$T/expected"
    if ! tail -n +2 "$f" | cmp -s - "$T/expected"; then
        fail "$1: the message changed beyond its first line"
    fi
}

# expect_unchanged NAME HOME MESSAGE: delivered into INBOX byte for byte.
expect_unchanged() {
    deliver "$2" "$3"
    if [ "$status" -ne 0 ]; then fail "$1: exit status $status"; fi
    f=$(delivered INBOX "$2")
    if [ -z "$f" ]; then fail "$1: not delivered (into INBOX)"; return; fi
    as_delivered "$3" > "$T/expected"
    if ! cmp -s "$f" "$T/expected"; then fail "$1: the delivered message differs from the original"; fi
}

# expect_left_to_host NAME HOME MESSAGE: the filter failed; the host keeps
# the message for a later try (procmail, maildrop and the Postfix script exit
# 75 and deliver nothing) or delivers it unchanged (Sieve).
expect_left_to_host() {
    deliver "$2" "$3"
    if [ "$system" = sieve ]; then
        if [ "$status" -ne 0 ]; then fail "$1: exit status $status"; fi
        f=$(delivered INBOX "$2")
        if [ -z "$f" ] || ! cmp -s "$f" "$3"; then fail "$1: not kept unchanged in INBOX"; fi
        return
    fi
    if [ "$status" -ne 75 ]; then fail "$1: exit status $status, not 75"; fi
    if [ "$system" = postfix ]; then
        if [ -e "$T/run/sendmail.msg" ]; then fail "$1: the message was re-injected"; fi
    elif [ -n "$(find "$2/Maildir" -type f)" ]; then
        fail "$1: delivered: $(find "$2/Maildir" -type f)"
    fi
}

expect_verdict "junk message" Junk junk "$trained" "$junk"
expect_verdict "clean message" INBOX clean "$trained" "$clean"
expect_unchanged "no databases" "$untrained" "$junk"
prog="$T/bin/brenvok-mail-failing"
expect_left_to_host "no databases, filter told to fail" "$untrained" "$junk"
prog="$T/bin/brenvok-mail"
hold_lock
expect_unchanged "databases locked by a learner" "$trained" "$junk"
release_lock
# The learner's end leaves databases the filter reads again.
expect_verdict "junk message after the learner" Junk junk "$trained" "$junk"

# The same recipes with the service, which is one option more: the filter
# asks brenvok-mail serve, running as the user the deliveries run as, and
# filters in-process when the service is gone.
service=""
cat > "$T/bin/brenvok-mail-served" <<EOF
#!/bin/sh
exec "$T/bin/brenvok-mail" "\$@" --server=unix:$T/service.sock
EOF
chmod 755 "$T/bin/brenvok-mail-served"
serve_as="${as_user:-}"
[ -z "$serve_as" ] || chown -R nobody "$trained"
HOME=$trained $serve_as "$T/bin/brenvok-mail" serve --socket="$T/service.sock" \
    --log=stderr 2> "$T/service.log" &
service=$!
i=0
while [ ! -S "$T/service.sock" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
prog="$T/bin/brenvok-mail-served"
expect_verdict "junk message through the service" Junk junk "$trained" "$junk"
expect_verdict "clean message through the service" INBOX clean "$trained" "$clean"
if [ "$(grep -c ' prob=.* method=' "$T/service.log")" -ne 2 ]; then
    fail "the service did not decide both messages: $(cat "$T/service.log")"
fi
kill -TERM "$service"
wait "$service" || fail "the service did not stop cleanly"
service=""
expect_verdict "junk message with the service stopped" Junk junk "$trained" "$junk"

# A new account has no Maildir yet: the recipe makes it, and procmail leaves
# nothing beside it (no ~/msg.XXXX); where it cannot be made (HOME is a
# file), the MTA keeps the message.
if [ "$system" = procmail ]; then
    example procmailrc > "$T/procmailrc"
    for kind in Junk INBOX; do
        rm -rf "$trained/Maildir"
        message=$junk
        [ "$kind" = Junk ] || message=$clean
        status=0
        procmail -m HOME="$trained" "$T/procmailrc" < "$message" || status=$?
        if [ "$status" -ne 0 ]; then fail "no Maildir yet ($kind): exit status $status"; fi
        f=$(delivered "$kind" "$trained" 2>/dev/null) || f=""
        if [ -z "$f" ]; then fail "no Maildir yet: not filed into $kind"; fi
        left=$(find "$trained" -maxdepth 1 -name 'msg.*')
        if [ -n "$left" ]; then fail "no Maildir yet: filed as $left"; fi
    done
    : > "$T/not-a-home"
    status=0
    procmail -m HOME="$T/not-a-home" "$T/procmailrc" < "$clean" 2> "$T/run/procmail.err" || status=$?
    if [ "$status" -ne 75 ]; then fail "a Maildir that cannot be made: exit status $status, not 75"; fi
    left=$(find "$T" -maxdepth 1 -name 'msg.*')
    if [ -n "$left" ]; then fail "a Maildir that cannot be made: filed as $left"; fi
fi

if [ "$failures" -ne 0 ]; then
    if [ -e "$T/run/sieve-test.out" ]; then cat "$T/run/sieve-test.out"; fi
    exit 1
fi
echo "$system: all deliveries as expected"
