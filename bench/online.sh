#!/bin/sh
# Online accuracy on the SpamAssassin public corpus (fetched as bench/run.sh
# fetches it): every dated message classified, then learned, in date order,
# by brenvok (designed), brenvok-mail --method=fisher and --method=logistic
# and bogofilter, learning everything and training on error; the whole
# stream, and its second half from an empty store and after the first half;
# the cut-offs of fisher and logistic chosen on the first half. Builds
# build-release first; writes bench/online-results.md.
#   bench/online.sh [options of bench/online.py, such as
#                    --methods designed,fisher,bogofilter]
set -eu
cd "$(dirname "$0")/.."
bench_tools="bogofilter"
. bench/common.sh
python3 bench/online.py --self-test
exec python3 bench/online.py --brenvok build-release/brenvok \
    --brenvok-mail build-release/brenvok-mail --corpus "$corpus" \
    --markdown bench/online-results.md "$@"
