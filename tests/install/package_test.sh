#!/bin/bash
# The Debian package as an administrator meets it: scripts/package.sh builds
# it, dpkg installs it into a scratch root (a dpkg database of its own, so the
# machine's is never touched), and then every installed program runs, has a
# man page that man finds and renders without warnings, and a bash
# completion; the package declares the packages of every shared library its
# programs load; it makes the system user brenvok and the directories it
# owns, with systemd's tools and without them; the Postfix and Dovecot
# scripts are where the recipes run them; the systemd units are sound and
# not enabled; lintian reports no errors; removing it leaves nothing but the
# user and its data, and purging it takes the spool and an empty data
# directory. At the end `cmake --install --prefix /usr/local` installs the
# same files.
#
#   package_test.sh SOURCE_DIR SCRATCH_DIR
set -u
source_dir=$1
scratch=$2
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
export LC_ALL=C.UTF-8

# The package build is kept between runs, so only a change rebuilds it.
build=$scratch/build
root=$scratch/root
plain_root=$scratch/root-without-systemd
rm -rf "$root" "$plain_root" "$scratch/data" "$scratch/local" "$scratch/verify" "$scratch"/namespace-*
mkdir -p "$build" "$scratch/data"

deb=$(BRENVOK_JOBS=${BRENVOK_JOBS:-4} "$source_dir/scripts/package.sh" "$build" 2>"$scratch/package.log") ||
    { cat "$scratch/package.log" >&2; echo "FAIL: scripts/package.sh" >&2; exit 1; }
[ -f "$deb" ] || { echo "FAIL: no package at '$deb'" >&2; exit 1; }
echo "package: $deb"
dpkg-deb --info "$deb" control

# Installing, into a root whose /etc knows only root. Not all dependencies
# are in the scratch root's database; the machine's own libraries are
# checked against them below. --path-include undoes the path-exclude of
# minimal images, which drop man pages. The maintainer scripts run on this
# machine, told the root in DPKG_ROOT: the scratch root has no shell to
# chroot into. Making the user's directories needs root; others only unpack
# the package, which runs no maintainer script.
if [ "$(id -u)" -eq 0 ]; then
    dpkg_action=-i
    installed_status='install ok installed'
else
    dpkg_action=--unpack
    installed_status='install ok unpacked'
    echo "not root: the package is unpacked; the user brenvok and its directories are not checked"
fi
: >"$scratch/dpkg.log"
dpkg_in() {  # ROOT DPKG-ARGUMENT...
    local into=$1
    shift
    dpkg --root="$into" --force-not-root --force-depends --force-script-chrootless \
        --path-include='*' "$@" >>"$scratch/dpkg.log" 2>&1 ||
        { cat "$scratch/dpkg.log" >&2; fail "dpkg $* in $into"; }
}
install_into() {  # ROOT
    mkdir -p "$1/var/lib/dpkg/info" "$1/var/lib/dpkg/updates" "$1/etc"
    touch "$1/var/lib/dpkg/status"
    echo 'root:x:0:0:root:/root:/bin/sh' >"$1/etc/passwd"
    echo 'root:x:0:' >"$1/etc/group"
    dpkg_in "$1" "$dpkg_action" "$deb"
    dpkg --root="$1" -s brenvok 2>/dev/null | grep -qx "Status: $installed_status" ||
        fail "dpkg does not list brenvok as installed in $1"
}
install_into "$root"

programs=$(cd "$root/usr/bin" && ls)
grep -qx brenvok <<<"$programs" || fail "no /usr/bin/brenvok in the package"
echo "programs: $(echo $programs)"

export XDG_DATA_HOME=$scratch/data
for program in $programs; do
    bin=$root/usr/bin/$program
    # -h is brenvok's help, --help brenvok-mail's.
    case $program in
        brenvok) help=-h ;;
        *) help=--help ;;
    esac
    "$bin" $help >"$scratch/help" 2>&1 || fail "$program $help exits with $?"
    tr '\n' ' ' <"$scratch/help" | grep -q "Usage: *$program " || fail "$program $help prints no usage: $(head -n 3 "$scratch/help")"

    man1=$root/usr/share/man/man1/$program.1.gz
    [ -f "$man1" ] || fail "no man page $man1"
    [ "$(MANPATH=$root/usr/share/man man -w "$program" 2>&1)" = "$man1" ] ||
        fail "man does not find $program(1) below the scratch root"
    rendered=$(MANWIDTH=80 man --warnings -l "$man1" 2>"$scratch/man.err")
    [ -s "$scratch/man.err" ] && fail "man --warnings $program(1): $(cat "$scratch/man.err")"
    grep -q "^NAME" <<<"$rendered" && grep -q "^       $program - " <<<"$rendered" ||
        fail "$program(1) renders without its NAME"

    [ -f "$root/usr/share/bash-completion/completions/$program" ] ||
        fail "no bash completion for $program"
    bash -c '. "$1" && complete -p "$2"' _ "$root/usr/share/bash-completion/completions/$program" \
        "$program" >/dev/null || fail "the completion of $program registers nothing"

    # Every shared library the program links comes from a package it
    # declares, in a version the declaration allows.
    depends=$(dpkg-deb -f "$deb" Depends)
    needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
    [ -n "$needed" ] || fail "readelf finds no shared library in $program"
    for name in $needed; do
        # ldd names the dynamic loader by its path alone.
        library=$(ldd "$bin" | awk -v name="$name" '
            $1 == name && $2 == "=>" { print $3; exit }
            $1 ~ ("/" name "$") { print $1; exit }')
        [ -n "$library" ] || { fail "ldd does not resolve $name of $program"; continue; }
        owner=$(dpkg -S "$(readlink -f "$library")" 2>/dev/null | sed -n '1s/:.*//p')
        [ -n "$owner" ] || owner=$(dpkg -S "$library" 2>/dev/null | sed -n '1s/:.*//p')
        [ -n "$owner" ] || { fail "$program loads $library, which no package owns"; continue; }
        owner=${owner%%:*}
        declared=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//' | grep "^$owner\( \|$\)")
        [ -n "$declared" ] || { fail "$program loads $library of $owner, which Depends leaves out"; continue; }
        relation=$(sed -n 's/.*(\([<>=]*\) \(.*\))/\1 \2/p' <<<"$declared")
        if [ -n "$relation" ]; then
            op=${relation%% *}
            case $op in '>=') op=ge ;; '<=') op=le ;; '>>') op=gt ;; '<<') op=lt ;; '=') op=eq ;; esac
            dpkg --compare-versions "$(dpkg-query -W -f='${Version}' "$owner")" "$op" "${relation#* }" ||
                fail "this machine's $owner does not satisfy '$declared'"
        fi
    done
done
for library in libglib2.0-0 libqdbm14; do
    grep -q "\(^\|, \)$library\( \|,\|$\)" <<<"$depends" || fail "Depends leaves out $library: $depends"
done

# The installed brenvok learns and classifies.
brenvok=$root/usr/bin/brenvok
samples=$source_dir/samples
"$brenvok" -j "$samples/junk-1.eml" "$samples/junk-2.eml" &&
    "$brenvok" -c "$samples/clean-1.eml" "$samples/clean-2.eml" || fail "the installed brenvok cannot learn"
"$brenvok" "$samples/unknown-junk.eml" >"$scratch/verdict"
status=$?
[ "$status" -eq 0 ] && grep -q ': This is a junk mail (prob: ' "$scratch/verdict" ||
    fail "the installed brenvok classified the junk sample with status $status: $(cat "$scratch/verdict")"

for doc in copyright changelog.gz README.md; do
    [ -f "$root/usr/share/doc/brenvok/$doc" ] || fail "no /usr/share/doc/brenvok/$doc"
done
# The mail-system recipes of the tree, every one.
if [ -d "$source_dir/examples" ]; then
    for example in "$source_dir"/examples/*; do
        cmp -s "$example" "$root/usr/share/doc/brenvok/examples/${example##*/}" ||
            fail "the package lacks the example ${example##*/}"
    done
fi

# The scripts that the Postfix and Dovecot recipes run are installed where
# the recipes name them, as the examples stand, executable by all and
# writable by their owner alone (Dovecot runs no other).
examples=$source_dir/examples
postfix_filter=$(sed -n 's/^ *argv=\([^ ]*\) .*/\1/p' "$examples/postfix-master.cf")
sieve_dir=$(sed -n 's/^ *sieve_filter_bin_dir = //p' "$examples/dovecot-90-sieve.conf")
sieve_filter=$(sed -n 's/^filter "\(.*\)";$/\1/p' "$examples/brenvok.sieve")
[ "$postfix_filter" = /usr/libexec/brenvok/postfix-filter ] ||
    fail "examples/postfix-master.cf runs '$postfix_filter'"
[ "$sieve_dir/$sieve_filter" = /usr/lib/dovecot/sieve-filter/brenvok ] ||
    fail "the Dovecot recipe runs '$sieve_dir/$sieve_filter'"
while read -r path example; do
    [ "$(stat -c %a "$root$path" 2>&1)" = 755 ] ||
        fail "$path is not mode 755: $(stat -c %a "$root$path" 2>&1)"
    cmp -s "$examples/$example" "$root$path" || fail "$path is not examples/$example"
done <<SCRIPTS
$postfix_filter postfix-filter
$sieve_dir/$sieve_filter dovecot-sieve-filter-brenvok
SCRIPTS

# The systemd units: none is enabled, each runs a program of the package as
# a user it makes, writing where it makes directories, and the service's
# socket is the one brenvok.socket listens on, in its runtime directory.
units="brenvok.service brenvok.socket brenvok-milter.service"
unit_dir=$root/usr/lib/systemd/system
for unit in $units; do
    [ -f "$unit_dir/$unit" ] || fail "no unit /usr/lib/systemd/system/$unit"
done
enabled=$(find "$root/etc" -name 'brenvok*' ! -path "$root/etc/brenvok" ! -path "$root/etc/brenvok/*")
[ -z "$enabled" ] || fail "installing enables units: $enabled"
if command -v systemctl >/dev/null; then
    for unit in $units; do
        state=$(systemctl --root="$root" is-enabled "$unit" 2>&1)
        [ "$state" = disabled ] || fail "$unit is '$state' after installing, not disabled"
    done
else
    echo "systemctl is not installed: is-enabled is not asked"
fi
for unit in $units; do
    [ -f "$unit_dir/$unit" ] || continue
    program=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit_dir/$unit")
    [ -z "$program" ] || [ -x "$root$program" ] || fail "$unit runs $program, which the package lacks"
    [ "$dpkg_action" = -i ] || continue
    user=$(sed -n 's/^User=//p' "$unit_dir/$unit")
    [ -z "$user" ] || [ -n "$(awk -F: -v user="$user" '$1 == user' "$root/etc/passwd")" ] ||
        fail "$unit runs as $user, whom installing does not make"
    for path in $(sed -n 's/^ReadWritePaths=//p' "$unit_dir/$unit"); do
        [ -d "$root$path" ] || fail "$unit writes in $path, which installing does not make"
    done
done
socket=$(sed -n 's/^ListenStream=//p' "$unit_dir/brenvok.socket")
service_socket=$(sed -n 's/^ExecStart=.* --socket=\([^ ]*\).*/\1/p' "$unit_dir/brenvok.service")
runtime_dir=/run/$(sed -n 's/^RuntimeDirectory=//p' "$unit_dir/brenvok.service")
[ -n "$socket" ] && [ "$socket" = "$service_socket" ] && [ "${socket%/*}" = "$runtime_dir" ] ||
    fail "brenvok.socket listens on '$socket', brenvok.service on '$service_socket' in '$runtime_dir'"
# systemd-analyze checks them in a root holding the machine's targets and
# the installed program: any complaint fails, and so does an exposure above
# 2 (of 10) in its security review (--threshold counts tenths).
if command -v systemd-analyze >/dev/null && [ -f /lib/systemd/system/multi-user.target ]; then
    verify=$scratch/verify
    mkdir -p "$verify/usr/lib/systemd/system" "$verify/usr/bin"
    cp /lib/systemd/system/*.target "$verify/usr/lib/systemd/system/"
    for unit in $units; do cp "$unit_dir/$unit" "$verify/usr/lib/systemd/system/"; done
    cp "$root/usr/bin/brenvok-mail" "$verify/usr/bin/"
    systemd-analyze --root="$verify" verify --man=no $units >"$scratch/verify.log" 2>&1 &&
        [ ! -s "$scratch/verify.log" ] || fail "systemd-analyze verify: $(cat "$scratch/verify.log")"
    for unit in brenvok.service brenvok-milter.service; do
        systemd-analyze --root="$verify" security --offline=yes --threshold=20 --no-pager "$unit" \
            >"$scratch/security.log" 2>&1 ||
            fail "systemd-analyze security $unit: $(tail -n 1 "$scratch/security.log")"
    done
else
    echo "systemd is not installed: systemd-analyze does not check the units"
fi

# The user brenvok (a system user with a group of its own, no login shell,
# the data directory its home) and its directories in ROOT, made as WAY says.
check_user() {  # ROOT WAY
    local entry name password uid gid gecos home shell dir
    entry=$(awk -F: '$1 == "brenvok"' "$1/etc/passwd")
    [ "$(grep -c . <<<"$entry")" -eq 1 ] || { fail "$2: not one user brenvok in /etc/passwd: $entry"; return; }
    IFS=: read -r name password uid gid gecos home shell <<<"$entry"
    [ "$uid" -gt 0 ] && [ "$uid" -lt 1000 ] || fail "$2: brenvok's uid $uid is not a system uid"
    [ "$(awk -F: '$1 == "brenvok" { print $3 }' "$1/etc/group")" = "$gid" ] ||
        fail "$2: brenvok's group $gid is not the group brenvok"
    [ "$home:$shell" = /var/lib/brenvok:/usr/sbin/nologin ] || fail "$2: brenvok's home and shell: $home:$shell"
    for dir in /var/lib/brenvok /var/spool/brenvok; do
        [ "$(stat -c '%u:%g %a' "$1$dir" 2>&1)" = "$uid:$gid 750" ] ||
            fail "$2: $dir is not brenvok's with mode 750: $(stat -c '%u:%g %a' "$1$dir" 2>&1)"
    done
}
if [ "$dpkg_action" = -i ]; then
    check_user "$root" "with this machine's tools"
    # Again over itself, as an upgrade: the same user, once.
    dpkg_in "$root" -i "$deb"
    check_user "$root" "installed twice"
    # Where systemd-sysusers and systemd-tmpfiles are missing: adduser (or,
    # for a root other than /, useradd) and mkdir.
    tools=$scratch/without-systemd
    rm -rf "$tools"
    mkdir -p "$tools"
    IFS=: read -ra path_dirs <<<"$PATH"
    for dir in "${path_dirs[@]}"; do
        for program in "$dir"/*; do
            name=${program##*/}
            case $name in systemd-sysusers | systemd-tmpfiles) continue ;; esac
            if [ -x "$program" ] && [ ! -d "$program" ] && [ ! -e "$tools/$name" ]; then
                ln -s "$program" "$tools/$name"
            fi
        done
    done
    PATH=$tools install_into "$plain_root"
    check_user "$plain_root" "without systemd's tools"
    PATH=$tools dpkg_in "$plain_root" -i "$deb"
    check_user "$plain_root" "without systemd's tools, installed twice"

    # The maintainer scripts as dpkg runs them installing into / itself, in a
    # mount namespace whose /etc (a copy of this machine's that knows only
    # root, with the package's two snippets), /var/lib, /var/spool and /run
    # are scratch ones: installed and upgraded, then purged, with systemd's
    # tools and without them (adduser's way).
    if unshare -m true 2>/dev/null; then
        control=$scratch/control
        rm -rf "$control"
        dpkg-deb -e "$deb" "$control"
        in_namespace() {  # NAMESPACE-ROOT PATH MAINTAINER-SCRIPT-COMMAND...
            local ns=$1 path=$2
            shift 2
            PATH=$path unshare -m sh -ec '
                ns=$1 control=$2
                shift 2
                for dir in /etc /var/lib /var/spool /run; do mount --bind "$ns$dir" "$dir"; done
                while [ $# -gt 0 ]; do sh "$control/$1" $2 "$3"; shift 3; done' \
                _ "$ns" "$control" "$@" >"$scratch/namespace.log" 2>&1 ||
                fail "in / ($ns): $*: $(cat "$scratch/namespace.log")"
        }
        for way in with without; do
            ns=$scratch/namespace-$way-systemd
            rm -rf "$ns"
            mkdir -p "$ns/var/lib" "$ns/var/spool" "$ns/run"
            cp -a /etc "$ns/etc"
            rm -f "$ns"/etc/{passwd,group,shadow,gshadow}-
            echo 'root:x:0:0:root:/root:/bin/sh' >"$ns/etc/passwd"
            echo 'root:x:0:' >"$ns/etc/group"
            echo 'root:*:19000:0:99999:7:::' >"$ns/etc/shadow"
            echo 'root:*::' >"$ns/etc/gshadow"
            mkdir -p "$ns/etc/sysusers.d" "$ns/etc/tmpfiles.d"
            cp "$root/usr/lib/sysusers.d/brenvok.conf" "$ns/etc/sysusers.d/"
            cp "$root/usr/lib/tmpfiles.d/brenvok.conf" "$ns/etc/tmpfiles.d/"
            path=$PATH
            [ "$way" = with ] || path=$tools
            in_namespace "$ns" "$path" postinst configure "" postinst configure 0.2
            check_user "$ns" "on / $way systemd's tools"
            in_namespace "$ns" "$path" prerm remove "" postrm remove "" postrm purge ""
            for dir in /var/lib/brenvok /var/spool/brenvok; do
                [ ! -e "$ns$dir" ] || fail "on / $way systemd's tools: purging leaves an empty $dir"
            done
            # A copy of this machine's /etc is not left lying about.
            rm -rf "$ns"
        done
    else
        echo "no mount namespace here: the maintainer scripts are not run for / itself"
    fi
fi

# lintian: errors fail the test; warnings are shown in its log.
lintian --display-info "$deb" >"$scratch/lintian" 2>/dev/null
lintian_status=$?
echo "lintian:"
sed 's/^/    /' "$scratch/lintian"
grep -q '^E: ' "$scratch/lintian" && fail "lintian reports errors"
[ "$lintian_status" -eq 0 ] || fail "lintian exits with $lintian_status"

# Removing the package takes every file it installed, but not the user
# brenvok (/etc/passwd and the other files of users and groups) nor what it
# learned.
installed=$(dpkg --root="$root" -L brenvok | while read -r path; do
    [ -f "$root$path" ] && echo "$path"; done)
[ "$(wc -l <<<"$installed")" -ge 6 ] || fail "dpkg -L lists too few files: $installed"
if [ "$dpkg_action" = -i ]; then
    "$root/usr/bin/brenvok-mail" -q -D "$root/var/lib/brenvok" learn --junk "$samples/junk-1.eml" ||
        fail "the installed brenvok-mail cannot learn into /var/lib/brenvok"
    learned=$(ls "$root/var/lib/brenvok")
fi
dpkg_in "$root" -r brenvok
# The settings file is a conffile: removing keeps it, purging takes it.
[ -f "$root/etc/brenvok/brenvok-mail.conf" ] || fail "dpkg -r takes /etc/brenvok/brenvok-mail.conf"
left=$(cd "$root" && find . -path ./var -prune -o ! -type d -print |
    grep -Ev '^\./etc/((passwd|group|shadow|gshadow)-?|\.pwd\.lock|brenvok/brenvok-mail\.conf)$')
[ -z "$left" ] || fail "dpkg -r leaves $left"
if [ "$dpkg_action" = -i ]; then
    check_user "$root" "removed"
    [ -n "$learned" ] && [ "$(ls "$root/var/lib/brenvok")" = "$learned" ] ||
        fail "dpkg -r takes the learned data: $(ls -A "$root/var/lib/brenvok" 2>&1)"
    # Purging takes the spool; the learned data stays, and dpkg's output says so.
    : >"$scratch/dpkg.log"
    dpkg_in "$root" --purge brenvok
    [ ! -e "$root/var/spool/brenvok" ] || fail "purging leaves /var/spool/brenvok"
    [ ! -e "$root/etc/brenvok/brenvok-mail.conf" ] || fail "purging leaves /etc/brenvok/brenvok-mail.conf"
    [ "$(ls "$root/var/lib/brenvok" 2>&1)" = "$learned" ] ||
        fail "purging takes the learned data: $(ls -A "$root/var/lib/brenvok" 2>&1)"
    grep -q '/var/lib/brenvok holds learned data and is kept' "$scratch/dpkg.log" ||
        fail "purging does not say that it keeps /var/lib/brenvok: $(cat "$scratch/dpkg.log")"
    [ -n "$(awk -F: '$1 == "brenvok"' "$root/etc/passwd")" ] || fail "purging takes the user brenvok"
    # With nothing learned, purging takes both directories.
    dpkg_in "$plain_root" --purge brenvok
    for dir in /var/lib/brenvok /var/spool/brenvok; do
        [ ! -e "$plain_root$dir" ] || fail "purging leaves an empty $dir"
    done
fi

# cmake --install into /usr/local (below a DESTDIR) puts the same files there.
DESTDIR=$scratch/local cmake --install "$build" --prefix /usr/local >/dev/null || fail "cmake --install"
for path in $installed; do
    case $path in
        /etc/*) local_path=$scratch/local$path ;;
        *) local_path=$scratch/local/usr/local${path#/usr} ;;
    esac
    [ -f "$local_path" ] || fail "cmake --install --prefix /usr/local leaves out $local_path"
done
# The scripts and the services installed there run the brenvok-mail
# installed there.
for path in "$postfix_filter" "$sieve_dir/$sieve_filter" \
    /usr/lib/systemd/system/brenvok.service /usr/lib/systemd/system/brenvok-milter.service; do
    local_path=$scratch/local/usr/local${path#/usr}
    grep -q '/usr/local/bin/brenvok-mail\b' "$local_path" && ! grep -q '/usr/bin/brenvok-mail' "$local_path" ||
        fail "$local_path does not run /usr/local/bin/brenvok-mail"
done

[ "$failures" -eq 0 ] && echo "ok: the package installs, works and goes again"
exit $((failures != 0))
