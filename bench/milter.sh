#!/bin/sh
# The milter's CPU per message against the one-process filter, on the test
# corpus; writes bench/milter-results.md. Builds build-release first.
#   bench/milter.sh [--rounds N]
set -eu
cd "$(dirname "$0")/.."
bench_tools="miltertest"
. bench/common.sh
exec python3 bench/milter.py --brenvok-mail build-release/brenvok-mail \
    --markdown bench/milter-results.md "$@"
