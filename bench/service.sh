#!/bin/sh
# What the service saves a delivery: brenvok-mail filter --server (the thin
# client, answered by brenvok-mail serve) against the one-process filter
# and bogofilter -p -e, on stores trained on the same 1,000 messages of the
# SpamAssassin public corpus (fetched as bench/run.sh fetches it), in QDBM
# files and on a redis-server of the benchmark's own: CPU per message in
# paired rounds (the client's with the service's), and 64 delivery loops
# at once against 4 and 16 workers, every output checked byte for byte;
# writes bench/service-results.md. Installs bogofilter and redis-server
# and builds build-release first. About 4 minutes with the defaults.
#   bench/service.sh [--load-seconds SECS] [other options of bench/service.py]
set -eu
cd "$(dirname "$0")/.."
bench_tools="bogofilter redis-server"
. bench/common.sh
exec python3 bench/service.py --brenvok-mail build-release/brenvok-mail \
    --corpus "$corpus" --markdown bench/service-results.md "$@"
