#!/bin/bash
# The Debian package as an administrator meets it: scripts/package.sh builds
# it, dpkg installs it into a scratch root (a dpkg database of its own, so the
# machine's is never touched), and then every installed program runs, has a
# man page that man finds and renders without warnings, and a bash
# completion; the package declares the packages of every shared library its
# programs load; lintian reports no errors; removing it leaves nothing. At the
# end `cmake --install --prefix /usr/local` installs the same files.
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
rm -rf "$root" "$scratch/data" "$scratch/local"
mkdir -p "$build" "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$scratch/data"
touch "$root/var/lib/dpkg/status"

deb=$(BRENVOK_JOBS=${BRENVOK_JOBS:-4} "$source_dir/scripts/package.sh" "$build" 2>"$scratch/package.log") ||
    { cat "$scratch/package.log" >&2; echo "FAIL: scripts/package.sh" >&2; exit 1; }
[ -f "$deb" ] || { echo "FAIL: no package at '$deb'" >&2; exit 1; }
echo "package: $deb"
dpkg-deb --info "$deb" control

# Installing. Not all dependencies are in the scratch root's database; the
# machine's own libraries are checked against them below. --path-include
# undoes the path-exclude of minimal images, which drop man pages.
dpkg --root="$root" --force-not-root --force-depends --path-include='*' -i "$deb" \
    >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg -i"; }
dpkg --root="$root" -s brenvok 2>/dev/null | grep -qx 'Status: install ok installed' ||
    fail "dpkg does not list brenvok as installed"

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

# lintian: errors fail the test; warnings are shown in its log.
lintian --display-info "$deb" >"$scratch/lintian" 2>/dev/null
lintian_status=$?
echo "lintian:"
sed 's/^/    /' "$scratch/lintian"
grep -q '^E: ' "$scratch/lintian" && fail "lintian reports errors"
[ "$lintian_status" -eq 0 ] || fail "lintian exits with $lintian_status"

# Removing the package takes every file it installed.
installed=$(dpkg --root="$root" -L brenvok | while read -r path; do
    [ -f "$root$path" ] && echo "$path"; done)
[ "$(wc -l <<<"$installed")" -ge 6 ] || fail "dpkg -L lists too few files: $installed"
dpkg --root="$root" --force-not-root -r brenvok >>"$scratch/dpkg.log" 2>&1 || fail "dpkg -r"
left=$(cd "$root" && find . -path ./var -prune -o ! -type d -print)
[ -z "$left" ] || fail "dpkg -r leaves $left"

# cmake --install into /usr/local (below a DESTDIR) puts the same files there.
DESTDIR=$scratch/local cmake --install "$build" --prefix /usr/local >/dev/null || fail "cmake --install"
for path in $installed; do
    local_path=$scratch/local/usr/local${path#/usr}
    [ -f "$local_path" ] || fail "cmake --install --prefix /usr/local leaves out $local_path"
done

[ "$failures" -eq 0 ] && echo "ok: the package installs, works and goes again"
exit $((failures != 0))
