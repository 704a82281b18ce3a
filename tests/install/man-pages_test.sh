#!/bin/bash
# The man pages against the programs they describe: brenvok(1) names every
# option and exit status of brenvok's usage text, the same version, and every
# file brenvok makes in its data directory; each page renders without a
# warning from man.
#
#   man-pages_test.sh BRENVOK BRENVOK_1_ROFF [SAMPLES_DIR]
set -u
here=$(dirname "$0")
. "$here/lib.sh"

brenvok=$1
page=$2
samples=${3:-}
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export XDG_DATA_HOME=$scratch/data

usage=$("$brenvok" -h) || fail "brenvok -h exits with $?"

# Options: the usage text lists all but -s, the status report, which the
# program has and the page documents.
usage_options=$(sed -n 's/^  \(-[A-Za-z]\)\( .*\)\{0,1\}$/\1/p' <<<"$usage")
[ "$(wc -l <<<"$usage_options")" -ge 9 ] || fail "too few options read from the usage text: $usage_options"
hidden_options=-s
"$brenvok" -s >"$scratch/status" 2>&1 && grep -qx 'Status:' "$scratch/status" ||
    fail "brenvok -s does not print the status report"
page_options=$(options_of "$(section_bold_words "$page" OPTIONS)")
same_lists "the usage text's options and -s" "$usage_options
$hidden_options" "brenvok(1)'s OPTIONS" "$page_options" || failures=$((failures + 1))

# Exit statuses.
usage_statuses=$(sed -n '/^Return values:$/,/^$/s/^  \([0-9][0-9]*\) .*/\1/p' <<<"$usage")
[ "$(wc -l <<<"$usage_statuses")" -eq 4 ] || fail "not four return values in the usage text: $usage_statuses"
page_statuses=$(section_bold_words "$page" "EXIT STATUS")
same_lists "the usage text's return values" "$usage_statuses" \
    "brenvok(1)'s EXIT STATUS" "$page_statuses" || failures=$((failures + 1))

# The version in the page's footer is the program's.
usage_version=$(head -n 1 <<<"$usage" | sed -n 's/.* version \([0-9.]*\)$/\1/p')
page_version=$(sed -n 's/^\.TH "brenvok" "1" "[^"]*" "Brenvok \([^"]*\)".*/\1/p' "$page")
[ -n "$usage_version" ] && [ "$usage_version" = "$page_version" ] ||
    fail "version: usage text '$usage_version', brenvok(1) '$page_version'"

# Every entry brenvok leaves in a fresh data directory after learning is
# described under FILES.
if [ -n "$samples" ]; then
    "$brenvok" -j "$samples/junk-1.eml" && "$brenvok" -c "$samples/clean-1.eml" ||
        fail "learning the samples"
    made=$(cd "$XDG_DATA_HOME/Brenvok" && for f in *; do
        if [ -d "$f" ]; then echo "$f/"; else echo "$f"; fi; done)
    [ "$(wc -l <<<"$made")" -ge 4 ] || fail "brenvok made too few files: $made"
    files=$(section_terms "$page" FILES | tr ',' '\n' | sed 's/^ *//; s/ *$//')
    for entry in $made; do
        grep -qxF "$entry" <<<"$files" || fail "brenvok(1)'s FILES leaves out $entry"
    done
    grep -q 'XDG_DATA_HOME' <<<"$(section_terms "$page" ENVIRONMENT)" ||
        fail "brenvok(1)'s ENVIRONMENT leaves out XDG_DATA_HOME"
fi

# man renders the page without a warning.
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man --warnings on $page: $warnings"

[ "$failures" -eq 0 ] && echo "ok: brenvok(1) agrees with brenvok"
exit $((failures != 0))
