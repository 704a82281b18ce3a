#!/bin/sh
# Checks that every tracked C++ file is formatted as .clang-format says.
# With --fix, formats the files that are not instead. Prints the files that
# differ and exits 1 when any does (0 with --fix, or when all are formatted).
set -eu
cd "$(dirname "$0")/.."

fix=false
case "${1:-}" in
    --fix) fix=true ;;
    "") ;;
    *) echo "usage: $0 [--fix]" >&2; exit 2 ;;
esac

if ! command -v clang-format >/dev/null 2>&1; then
    echo "clang-format is not installed (scripts/setup.sh installs it)" >&2
    exit 2
fi

status=0
for file in $(git ls-files '*.cc' '*.h'); do
    if ! clang-format --style=file "$file" | cmp -s - "$file"; then
        if $fix; then
            clang-format --style=file -i "$file"
            echo "formatted $file"
        else
            echo "not formatted: $file"
            status=1
        fi
    fi
done
if [ "$status" -ne 0 ]; then
    echo "run scripts/check-format.sh --fix to format them" >&2
fi
exit "$status"
