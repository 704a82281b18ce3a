#!/bin/bash
# brenvok-mail(1) against the program: its COMMANDS are exactly the commands
# brenvok-mail --help and --list-commands name, its GLOBAL OPTIONS exactly
# the options of brenvok-mail --help, and each command's part exactly the
# options its own --help adds; the page shows the program's version and
# renders without a warning from man. A command or an option added to the
# program fails this test until the page documents it.
#
#   mail-man-page_test.sh BRENVOK_MAIL BRENVOK_MAIL_1_ROFF
set -u
here=$(dirname "$0")
. "$here/lib.sh"

program=$1
page=$2
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

help=$("$program" --help) || fail "brenvok-mail --help exits with $?"
commands=$(help_commands <<<"$help")
[ "$(wc -l <<<"$commands")" -ge 5 ] || fail "too few commands read from --help: $commands"
same_lists "brenvok-mail --help's commands" "$commands" \
    "brenvok-mail --list-commands" "$("$program" --list-commands)" || failures=$((failures + 1))
same_lists "brenvok-mail --help's commands" "$commands" \
    "brenvok-mail(1)'s COMMANDS" "$(subsection_names "$page" COMMANDS)" || failures=$((failures + 1))

global=$(help_options <<<"$help")
grep -qx -- --data-dir <<<"$global" || fail "no --data-dir read from --help: $global"
same_lists "brenvok-mail --help's options" "$global" \
    "brenvok-mail(1)'s GLOBAL OPTIONS" "$(options_of "$(section_bold_words "$page" "GLOBAL OPTIONS")")" ||
    failures=$((failures + 1))

for command in $commands; do
    command_help=$("$program" "$command" --help) || fail "brenvok-mail $command --help exits with $?"
    grep -q "^  brenvok-mail $command " <<<"$command_help" || fail "no usage line in brenvok-mail $command --help"
    own=$(lines_without "$(help_options <<<"$command_help")" "$global")
    same_lists "the options brenvok-mail $command --help adds" "$own" \
        "brenvok-mail(1)'s part on $command" "$(options_of "$(subsection_bold_words "$page" COMMANDS "$command")")" ||
        failures=$((failures + 1))
done

version=$("$program" --version | sed -n 's/^brenvok-mail \([0-9.]*\)$/\1/p')
page_version=$(sed -n 's/^\.TH "brenvok-mail" "1" "[^"]*" "Brenvok \([^"]*\)".*/\1/p' "$page")
[ -n "$version" ] && [ "$version" = "$page_version" ] ||
    fail "version: brenvok-mail --version '$version', brenvok-mail(1) '$page_version'"

warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man --warnings on $page: $warnings"

[ "$failures" -eq 0 ] && echo "ok: brenvok-mail(1) documents the commands and options of brenvok-mail"
exit $((failures != 0))
