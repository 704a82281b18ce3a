#!/bin/sh
# Measures dump/load, compact, prune and training on errors with
# brenvok-mail on the SpamAssassin public corpus (fetched as bench/run.sh
# fetches it), and writes bench/care-results.md.
#   bench/care.sh [runs]     (default 5 interleaved runs for the timings)
set -eu
cd "$(dirname "$0")/.."

. bench/common.sh

exec python3 bench/care.py --mail build-release/brenvok-mail \
    --brenvok build-release/brenvok --corpus "$corpus" \
    --runs "${1:-5}" --markdown bench/care-results.md
