#!/bin/bash
# The bash completion of brenvok: registered for the command, it offers
# exactly the options the man page defines after "-", the engine after -E,
# and the names compgen gives for files elsewhere (spaces kept whole).
#
#   completion_test.sh COMPLETION_DIR BRENVOK BRENVOK_1_ROFF
set -u
here=$(dirname "$0")
. "$here/lib.sh"

completions=$1
brenvok=$2
page=$3
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# shellcheck source=/dev/null
. "$completions/brenvok" || fail "sourcing $completions/brenvok"

registered=$(complete -p brenvok 2>/dev/null) || fail "no completion registered for brenvok"
function=$(sed -n 's/.* -F \([^ ]*\) .*/\1/p' <<<"$registered")
[ -n "$function" ] || fail "the completion of brenvok is not a function: $registered"

# What bash offers for the command line "brenvok WORD... CURRENT": the
# function is called the way readline calls it (compgen -F would not set
# COMP_WORDS).
offers() {
    COMP_WORDS=(brenvok "$@")
    COMP_CWORD=$#
    COMP_LINE="brenvok $*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "$function" brenvok "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | sort
}

same_lists "the options offered after -" "$(offers -)" \
    "brenvok(1)'s OPTIONS" "$(options_of "$(section_bold_words "$page" OPTIONS)")" ||
    failures=$((failures + 1))
[ "$(offers -j -)" = "$(offers -)" ] || fail "options after -j differ from the first ones"
[ "$(offers -J)" = "-J" ] || fail "-J completes to '$(offers -J)'"

# The engine name: the one the program accepts.
[ "$(offers -E '')" = qdbm ] || fail "after -E: '$(offers -E '')'"
[ "$(offers -j -E q)" = qdbm ] || fail "after -E q: '$(offers -j -E q)'"
XDG_DATA_HOME=$(mktemp -d) || exit 1
export XDG_DATA_HOME
trap 'rm -rf "$XDG_DATA_HOME"' EXIT
"$brenvok" -E "$(offers -E '')" -s >/dev/null || fail "brenvok does not accept the engine offered"

# Files. "-E -E" names the engine -E, so the next word is a file again.
cd "$XDG_DATA_HOME" || exit 1
touch 'junk 1.eml' junk2.eml clean.eml
mkdir junkdir
expected=$(compgen -f -- junk | sort)
[ "$(wc -l <<<"$expected")" -eq 3 ] || fail "compgen found '$expected'"
[ "$(offers junk)" = "$expected" ] || fail "files for 'junk': '$(offers junk)'"
[ "$(offers -c junk)" = "$expected" ] || fail "files after -c: '$(offers -c junk)'"
[ "$(offers -E -E junk)" = "$expected" ] || fail "files after -E -E: '$(offers -E -E junk)'"
[ "$(offers -E qdbm cl)" = clean.eml ] || fail "files after -E qdbm: '$(offers -E qdbm cl)'"

[ "$failures" -eq 0 ] && echo "ok: the completion of brenvok"
exit $((failures != 0))
