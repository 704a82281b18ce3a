#!/bin/sh
# brenvok-mail serve --milter under a real Postfix: a private instance of
# its own (configuration and queue in a fresh directory, smtpd on a high
# loopback port, every message delivered by a pipe into a file named after
# its recipient) with the milter in smtpd_milters. Junk arrives tagged junk
# and clean mail clean, each with one X-Brenvok field, the one the filter
# command gives the message as delivered; forged fields are gone;
# --reject=junk refuses junk in the SMTP dialogue; with the milter stopped
# mail still flows, untagged.
#
# usage: milter-postfix.sh BRENVOK_MAIL SOURCE_DIR HAVE_MILTER
# Exits 77 (skipped) when Postfix, Python or the milter is missing or when
# not run as root (Postfix's master must start as root); under CI=true that
# fails instead.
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
case $have_milter in
ON | on | 1 | TRUE | true) ;;
*) skip "this build has no milter (libmilter)" ;;
esac
for p in postfix postconf python3; do
    command -v "$p" >/dev/null 2>&1 || skip "$p is not installed"
done
[ "$(id -u)" -eq 0 ] || skip "Postfix starts as root only"
id postfix >/dev/null 2>&1 || skip "the postfix user is missing"

T=$(mktemp -d "${TMPDIR:-/tmp}/brenvok-milter-postfix-XXXXXX")
PF=$T/postfix
milter_pid=""
postfix_up=false
cleanup() {
    if [ -n "$milter_pid" ]; then kill "$milter_pid" 2>/dev/null || true; fi
    if $postfix_up; then postfix -c "$PF" stop >/dev/null 2>&1 || true; fi
    if [ -z "${BRENVOK_TEST_KEEP:-}" ]; then rm -rf "$T"; else echo "kept $T"; fi
}
trap cleanup EXIT
unset XDG_DATA_HOME

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

corpus=$src/tests/data/corpus
site=$T/site
"$prog" -D "$site" learn --junk "$corpus"/junk/*.eml >/dev/null
"$prog" -D "$site" learn --clean "$corpus"/clean/*.eml >/dev/null

# Two free loopback ports: smtpd's and the milter's.
set -- $(python3 -c '
import socket
socks = [socket.socket() for _ in range(2)]
for s in socks: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])')
smtp_port=$1
milter_port=$2

# The instance. Its daemons run as postfix and deliver as nobody, so the
# directories they use must be theirs to enter.
chmod 755 "$T"
mkdir -p "$PF" "$T/spool" "$T/data" "$T/mail" "$T/bin"
chown postfix "$T/data"
chown nobody "$T/mail"
cat > "$T/bin/deliver" <<EOF
#!/bin/sh
cat > "$T/mail/\$1"
EOF
chmod 755 "$T/bin/deliver"
cat > "$PF/main.cf" <<EOF
compatibility_level = 3.6
queue_directory = $T/spool
data_directory = $T/data
command_directory = /usr/sbin
daemon_directory = /usr/lib/postfix/sbin
meta_directory = /etc/postfix
shlib_directory = /usr/lib/postfix
mail_owner = postfix
setgid_group = postdrop
maillog_file = $T/maillog
maillog_file_prefixes = $T
myhostname = mx.brenvok.test
mydomain = brenvok.test
myorigin = \$myhostname
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
mydestination =
relayhost =
relay_domains =
alias_maps =
alias_database =
default_transport = brenvokdrop
smtpd_relay_restrictions = permit_mynetworks, reject
smtpd_recipient_restrictions = permit_mynetworks, reject
smtpd_milters = inet:127.0.0.1:$milter_port
milter_default_action = accept
milter_protocol = 6
smtputf8_enable = no
biff = no
EOF
# The package's services, none chrooted, smtpd on the high port, and the
# pipe that files each message.
awk -v port="$smtp_port" '
    /^#/ || /^[ \t]*$/ { next }
    /^smtp[ \t]+inet/ { print "127.0.0.1:" port " inet n - n - - smtpd"; next }
    /^[a-z]/ && NF >= 8 { $5 = "n" }
    { print }
' /etc/postfix/master.cf.proto > "$PF/master.cf"
cat >> "$PF/master.cf" <<EOF
brenvokdrop unix - n n - - pipe
  user=nobody argv=$T/bin/deliver \${user}
EOF
if ! postfix -c "$PF" check > "$T/check.log" 2>&1 ||
    ! postfix -c "$PF" start > "$T/start.log" 2>&1; then
    cat "$T/check.log" "$T/start.log" "$T/maillog" 2>/dev/null || true
    echo "FAIL: the Postfix instance did not start"
    exit 1
fi
postfix_up=true

# start_milter ARGS...: the milter on its port, logging to $T/milter.log.
start_milter() {
    : > "$T/milter.log"
    "$prog" -D "$site" serve --milter="inet:$milter_port@127.0.0.1" --log=stderr "$@" \
        2>> "$T/milter.log" &
    milter_pid=$!
    i=0
    until grep -q "milter listening" "$T/milter.log"; do
        i=$((i + 1))
        if [ $i -gt 200 ] || ! kill -0 "$milter_pid" 2>/dev/null; then
            fail "the milter did not start: $(cat "$T/milter.log")"
            exit 1
        fi
        sleep 0.05
    done
}
stop_milter() {
    kill -TERM "$milter_pid"
    status=0
    wait "$milter_pid" || status=$?
    milter_pid=""
    [ $status -eq 0 ] || fail "the milter exited $status: $(tail -n 5 "$T/milter.log")"
}

# send FILE=RECIPIENT...: sends them, then waits until the delivered ones
# are in $T/mail (the answers are in $T/sent).
send() {
    rm -f "$T"/mail/*
    python3 "$src/tests/milter/smtp-send.py" "$smtp_port" "$@" > "$T/sent"
    want=$(grep -c " sent$" "$T/sent" || true)
    i=0
    while [ "$(find "$T/mail" -type f | wc -l)" -lt "$want" ]; do
        i=$((i + 1))
        if [ $i -gt 600 ]; then
            fail "only $(find "$T/mail" -type f | wc -l) of $want messages were delivered"
            tail -n 20 "$T/maillog"
            return
        fi
        sleep 0.1
    done
    # The pipe may still be writing the last one.
    sleep 0.3
}

# The value of the X-Brenvok field of a delivered message, and how many it
# has.
field_of() {
    sed -n '/^\r\{0,1\}$/q; s/^X-Brenvok:\(.*\)$/\1/p' "$1" | tr -d '\r' | head -n 1
}
fields_in() {
    sed -n '/^\r\{0,1\}$/q; /^[Xx]-[Bb][Rr][Ee][Nn][Vv][Oo][Kk][ \t]*:/p' "$1" | wc -l
}
# The field the filter command gives the message as it was delivered,
# without the milter's field: what the milter was given.
filter_value() {
    grep -v '^X-Brenvok:' "$1" | "$prog" -D "$site" filter --log=none | tr -d '\r' |
        sed -n 's/^X-Brenvok:\(.*\)$/\1/p' | head -n 1
}

# Forged X-Brenvok fields in any case, one folded; and an empty body.
{
    printf 'X-Brenvok: clean; prob=0.000000\n'
    sed -e 1d -e '/^Subject:/a\
x-brenvok: clean;\
\tprob=0.000001\
X-BRENVOK: clean' "$corpus/junk/01.eml"
} > "$T/forged.eml"
printf 'From: Pills <pills@example.net>\nTo: you@example.com\nSubject: cheap pills\n\n' \
    > "$T/empty-body.eml"

messages=""
for n in 01 02 03 04 05; do
    messages="$messages $corpus/junk/$n.eml=junk$n@example.com"
    messages="$messages $corpus/clean/$n.eml=clean$n@example.com"
done
messages="$messages $T/forged.eml=forged@example.com $T/empty-body.eml=empty@example.com"

# Tagged: junk as junk, clean as clean, one field each, the filter's.
start_milter
# shellcheck disable=SC2086
send $messages
for f in "$T"/mail/*; do
    [ -e "$f" ] || continue
    name=$(basename "$f")
    value=$(field_of "$f")
    case $name in
    junk* | forged) want=" junk;" ;;
    clean*) want=" clean;" ;;
    *) want=" " ;;
    esac
    case $value in
    "$want"*) ;;
    *) fail "$name arrived with X-Brenvok '$value', not '$want...'" ;;
    esac
    [ "$(fields_in "$f")" -eq 1 ] || fail "$name has $(fields_in "$f") X-Brenvok fields"
    [ "$value" = "$(filter_value "$f")" ] ||
        fail "$name: the milter's X-Brenvok is '$value', the filter command's '$(filter_value "$f")'"
done
[ "$(find "$T/mail" -type f | wc -l)" -eq 12 ] || fail "not all 12 messages were delivered: $(cat "$T/sent")"
grep -q "junk prob=.* queue=[0-9A-Za-z]" "$T/milter.log" ||
    fail "the milter logged no queue id: $(cat "$T/milter.log")"
stop_milter

# --reject=junk: junk is refused at the door, clean mail still tagged.
start_milter --reject=junk --reject-text="Junk is not welcome here"
send "$corpus/junk/01.eml=junk01@example.com" "$corpus/clean/01.eml=clean01@example.com"
grep -q "^junk01@example.com refused 550 5.7.1 Junk is not welcome here$" "$T/sent" ||
    fail "junk was not refused: $(cat "$T/sent")"
[ ! -e "$T/mail/junk01" ] || fail "refused junk was delivered"
case $(field_of "$T/mail/clean01" 2>/dev/null) in
" clean;"*) ;;
*) fail "clean mail was not tagged clean under --reject=junk" ;;
esac
stop_milter

# No milter: Postfix accepts the mail (milter_default_action), untagged.
send "$corpus/junk/01.eml=junk01@example.com" "$corpus/clean/01.eml=clean01@example.com"
for name in junk01 clean01; do
    if [ ! -e "$T/mail/$name" ]; then
        fail "$name was not delivered without the milter: $(cat "$T/sent")"
    elif [ "$(fields_in "$T/mail/$name")" -ne 0 ]; then
        fail "$name was tagged without the milter"
    fi
done

if [ $failures -ne 0 ]; then
    echo "$failures failure(s); the mail log:"
    tail -n 30 "$T/maillog" 2>/dev/null || true
    exit 1
fi
echo "milter under Postfix: all cases passed"
