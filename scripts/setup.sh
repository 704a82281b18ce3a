#!/bin/sh
# Installs what building and testing brenvok needs from Debian's packages.
# Safe to run again: packages already present are left alone.
set -eu

packages="cmake g++ make pkg-config libglib2.0-dev libpcre2-dev zlib1g-dev libqdbm-dev nettle-dev googletest libgtest-dev libgmock-dev locales clang-format"
# The man pages (scdoc, man-db) and the Debian package: dpkg-shlibdeps and
# file for CPack's dependency list, lintian to check the result.
packages="$packages scdoc man-db dpkg-dev file lintian"
# The mail programs the end-to-end tests deliver through: procmail, maildrop,
# and Dovecot's sieve-test with the Sieve extprograms plugin.
packages="$packages procmail maildrop dovecot-core dovecot-sieve"
# The Redis engine (hiredis), and the server and client its tests start on
# a socket of their own (no Redis service is started: see policy-rc.d below).
packages="$packages libhiredis-dev redis-server redis-tools"
# Two hosts as two network namespaces, for a test that runs as root.
packages="$packages iproute2"
# The milter (libmilter), miltertest that drives it, and a Postfix that the
# milter test starts as a private instance on loopback (the package's own
# is left unconfigured: see the debconf answer below), sent mail by Python.
packages="$packages libmilter-dev miltertest postfix python3"

missing=""
for p in $packages; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ "$(id -u)" -eq 0 ]; then
    sudo=""
else
    sudo="sudo"
fi

if [ -n "$missing" ]; then
    echo "Installing:$missing"
    # Dovecot is installed for its test tools only: no daemon may start. A
    # policy-rc.d that answers 101 ("action forbidden") keeps invoke-rc.d and
    # deb-systemd-invoke from starting any service while packages install.
    policy=/usr/sbin/policy-rc.d
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
        $sudo chmod 755 "$policy"
        trap '$sudo rm -f "$policy"' EXIT
    fi
    # Postfix's package asks what kind of mail system to set up: none.
    echo "postfix postfix/main_mailer_type select No configuration" |
        $sudo debconf-set-selections
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
    # shellcheck disable=SC2086
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
fi

# The charset tests run in a Japanese and in a single-byte locale.
have_locale() {
    locale -a 2>/dev/null | tr 'A-Z' 'a-z' | sed 's/-//g' | grep -qx "$1"
}
if ! have_locale ja_jp.utf8; then
    $sudo localedef -i ja_JP -f UTF-8 ja_JP.UTF-8
fi
if ! have_locale en_us.iso88591; then
    $sudo localedef -i en_US -f ISO-8859-1 en_US.ISO-8859-1
fi
