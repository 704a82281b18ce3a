#!/bin/sh
# Benchmarks brenvok against bogofilter and spamprobe on the SpamAssassin
# public corpus: accuracy, speed in one process and one process per
# message, peak memory and database size; then the accuracy of both scoring
# methods and bogofilter on random half/half splits of the whole corpus.
# Installs what it needs; the corpus is cached outside the repository.
#   bench/run.sh [runs]     (default 3 runs, interleaved)
set -eu
cd "$(dirname "$0")/.."

bench_tools="bogofilter spamprobe time"
. bench/common.sh

python3 bench/bench.py --brenvok build-release/brenvok --corpus "$corpus" \
    --runs "${1:-3}" --markdown bench/results.md
exec python3 bench/split.py --brenvok build-release/brenvok \
    --brenvok-mail build-release/brenvok-mail --corpus "$corpus" \
    --markdown bench/results-split.md
