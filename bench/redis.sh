#!/bin/sh
# brenvok-mail on a store on a Redis server against the same store in QDBM
# files, on the SpamAssassin public corpus (fetched as bench/run.sh fetches
# it): classifying and learning a process per message and in one batch,
# with 1 and 16 clients at once, the learned stores checked, and the
# server's memory per token and per ledger entry; writes
# bench/redis-results.md. Runs a redis-server of its own on a Unix socket
# in a temporary folder, never the machine's. Installs what building needs
# (hiredis, for the Redis engine, with it) and builds build-release first.
#   bench/redis.sh [--rounds N] [other options of bench/redis.py]
set -eu
cd "$(dirname "$0")/.."
bench_tools="redis-server"
. bench/common.sh
exec python3 bench/redis.py --brenvok-mail build-release/brenvok-mail \
    --corpus "$corpus" --markdown bench/redis-results.md "$@"
