#!/bin/sh
# How long deliveries wait while a long learning run goes on: 32 loops of
# brenvok-mail filter (one process per message) while brenvok-mail learn
# learns 4,000 message files, against bogofilter -p -e while bogofilter
# -s -B learns them, on the SpamAssassin public corpus (fetched as
# bench/run.sh fetches it); writes bench/deliveries-results.md. Installs
# bogofilter and builds build-release first.
#   bench/deliveries.sh [--rounds N] [--messages N] [other options of bench/deliveries.py]
set -eu
cd "$(dirname "$0")/.."
bench_tools="bogofilter"
. bench/common.sh
exec python3 bench/deliveries.py --corpus "$corpus" \
    --markdown bench/deliveries-results.md "$@"
