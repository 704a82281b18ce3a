#!/bin/sh
# Every file in examples/ stands in the README as one of its code blocks,
# byte for byte, so the recipes people copy are the ones the tests run.
# usage: examples-in-readme.sh SOURCE_DIR
set -eu
src=$1
T=$(mktemp -d "${TMPDIR:-/tmp}/brenvok-examples-XXXXXX")
trap 'rm -rf "$T"' EXIT

# Each fenced block of the README into a file of its own.
awk -v dir="$T" '
    /^```/ {
        if (inside) { inside = 0; close(file) }
        else { inside = 1; n++; file = dir "/block" n; printf "" > file }
        next
    }
    inside { print > file }
' "$src/README.md"

missing=0
for example in "$src"/examples/*; do
    found=0
    for block in "$T"/block*; do
        if cmp -s "$example" "$block"; then found=1; break; fi
    done
    if [ $found -eq 0 ]; then
        echo "examples/$(basename "$example") is not a code block of README.md"
        missing=$((missing + 1))
    fi
done
[ $missing -eq 0 ]
