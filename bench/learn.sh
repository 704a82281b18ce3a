#!/bin/sh
# Times brenvok-mail learn against brenvok -j on 1,000 message files of the
# SpamAssassin public corpus (fetched as bench/run.sh fetches it): CPU,
# wall time, how long the databases' lock is held, and fsync, msync,
# rename and pwrite calls (strace). Builds build-release first.
#   bench/learn.sh [--runs N] [--clean] [other options of bench/learn.py]
set -eu
cd "$(dirname "$0")/.."
bench_tools="strace"
. bench/common.sh
exec python3 bench/learn.py --corpus "$corpus" "$@"
