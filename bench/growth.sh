#!/bin/sh
# Classification cost with a store grown by learning to 60,000, 150,000,
# 300,000 and 600,000 tokens, against the same store freshly compacted, on
# the SpamAssassin public corpus (fetched as bench/run.sh fetches it);
# records and buckets of each database at each size. Builds build-release
# first.
#   bench/growth.sh [--runs N] [--sizes N,N,...] [other options of bench/growth.py]
set -eu
cd "$(dirname "$0")/.."
bench_tools="time"
. bench/common.sh
exec python3 bench/growth.py --corpus "$corpus" "$@"
