#!/bin/bash
# The bash completion of brenvok-mail: registered for the command, it offers
# exactly the commands brenvok-mail --help lists and brenvok-mail(1)
# documents, each command's options as its --help gives them, the values of
# --format that the program accepts, directories for --data-dir, and files as
# sources; values of options are never taken for the command.
#
#   mail-completion_test.sh COMPLETION_DIR BRENVOK_MAIL BRENVOK_MAIL_1_ROFF
set -u
here=$(dirname "$0")
. "$here/lib.sh"

completions=$1
program=$(realpath "$2")
page=$3
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# shellcheck source=/dev/null
. "$completions/brenvok-mail" || fail "sourcing $completions/brenvok-mail"
registered=$(complete -p brenvok-mail 2>/dev/null) || fail "no completion registered for brenvok-mail"
function=$(sed -n 's/.* -F \([^ ]*\) .*/\1/p' <<<"$registered")
[ -n "$function" ] || fail "the completion of brenvok-mail is not a function: $registered"

# What bash offers for "brenvok-mail WORD... CURRENT", the words split as
# readline splits them ("--format=m" is --format, = and m). The program is
# named by its path, as a user of the build tree would type it.
offers() {
    COMP_WORDS=("$program" "$@")
    COMP_CWORD=$#
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "$function" brenvok-mail "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | sort
}

help=$("$program" --help)
commands=$(help_commands <<<"$help")
[ "$(wc -l <<<"$commands")" -ge 5 ] || fail "too few commands read from --help: $commands"
same_lists "the commands offered" "$(offers '')" "brenvok-mail --help's commands" "$commands" ||
    failures=$((failures + 1))
same_lists "the commands offered" "$(offers '')" "brenvok-mail(1)'s COMMANDS" \
    "$(subsection_names "$page" COMMANDS)" || failures=$((failures + 1))
[ "$(offers -q cl)" = classify ] || fail "'-q cl' completes to '$(offers -q cl)'"

same_lists "the options offered before a command" "$(offers -)" \
    "brenvok-mail --help's options" "$(help_options <<<"$help")" || failures=$((failures + 1))
for command in $commands; do
    same_lists "the options offered after $command" "$(offers "$command" -)" \
        "brenvok-mail $command --help's options" "$("$program" "$command" --help | help_options)" ||
        failures=$((failures + 1))
done
[ "$(offers learn --ju)" = --junk ] || fail "'learn --ju' completes to '$(offers learn --ju)'"
[ "$(offers learn --form)" = --format= ] || fail "'learn --form' completes to '$(offers learn --form)'"
[ "$(offers repair --fi)" = --fix-status ] || fail "'repair --fi' completes to '$(offers repair --fi)'"

# The values offered for an option are all taken by the program, in either
# form of the option, and a value not offered is refused. Each case: the
# command with what it needs besides the option, and the option. An option
# the program does not have (yet) is left out.
scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/empty"
value_cases=(
    "classify|--format"
    "explain|--format"
    "learn --junk|--format"
    "filter --log=none|--on-error"
    "filter|--log"
    "classify|--method"
    "explain|--method"
    "filter --log=none|--method"
)
for case in "${value_cases[@]}"; do
    run=${case%|*}
    option=${case#*|}
    command=${run%% *}
    "$program" "$command" --help | help_options | grep -qx -- "$option" || continue
    values=$(offers $run "$option" =)
    [ -n "$values" ] || { fail "$command $option= offers nothing"; continue; }
    [ "$(offers $run "$option" '')" = "$values" ] ||
        fail "$command: $option VALUE and $option=VALUE offer different values"
    for value in $values bogus; do
        "$program" -q -D "$scratch/empty/$command" $run "$option=$value" </dev/null >/dev/null 2>&1
        status=$?
        if [ "$value" = bogus ]; then
            [ "$status" -eq 64 ] || fail "$command $option=bogus exits with $status, not 64"
        elif [ "$status" -eq 64 ]; then
            fail "$command refuses $option=$value, which the completion offers"
        fi
    done
done
[ "$(offers classify --format = j)" = json ] || fail "'classify --format=j': '$(offers classify --format = j)'"
[ -z "$(offers learn --format = j)" ] || fail "'learn --format=j' offers '$(offers learn --format = j)'"

# Directories for --data-dir, files for sources; values are not commands.
cd "$scratch" || exit 1
touch 'junk 1.eml' junk2.mbox
mkdir junkdir
[ "$(offers -D junk)" = junkdir ] || fail "'-D junk' offers '$(offers -D junk)'"
[ "$(offers --data-dir = junk)" = junkdir ] || fail "'--data-dir=junk' offers '$(offers --data-dir = junk)'"
[ "$(offers -D junkdir cl)" = classify ] || fail "'-D junkdir cl' offers '$(offers -D junkdir cl)'"
[ -z "$(offers --lock-timeout '')" ] && [ -z "$(offers --lock-timeout = '')" ] ||
    fail "a number of seconds is completed: '$(offers --lock-timeout '')'"
[ "$(offers --lock-timeout 5 cl)" = classify ] || fail "'--lock-timeout 5 cl' offers '$(offers --lock-timeout 5 cl)'"
files=$(compgen -f -- junk | sort)
[ "$(wc -l <<<"$files")" -eq 3 ] || fail "compgen found '$files'"
[ "$(offers classify junk)" = "$files" ] || fail "sources for 'classify junk': '$(offers classify junk)'"
[ "$(offers -D junkdir learn --format mbox --junk junk)" = "$files" ] ||
    fail "sources after option values: '$(offers -D junkdir learn --format mbox --junk junk)'"

[ "$failures" -eq 0 ] && echo "ok: the completion of brenvok-mail"
exit $((failures != 0))
