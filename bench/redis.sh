#!/bin/sh
# brenvok-mail on a store on a Redis server against the same store in QDBM
# files, on the SpamAssassin public corpus (fetched as bench/run.sh fetches
# it): classifying and learning a process per message and in one batch,
# with 1 and 16 clients at once, the learned stores checked, and the
# server's memory per token and per ledger entry; writes
# bench/redis-results.md. Runs a redis-server of its own on a Unix socket
# in a temporary folder, never the machine's. Installs redis-server and
# hiredis (for the Redis engine) and builds build-release first.
#   bench/redis.sh [--rounds N] [other options of bench/redis.py]
set -eu
cd "$(dirname "$0")/.."
if ! dpkg-query -W -f='${Status}' libhiredis-dev 2>/dev/null |
    grep -q "install ok installed"; then
    if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q libhiredis-dev
fi
bench_tools="redis-server"
. bench/common.sh
exec python3 bench/redis.py --brenvok-mail build-release/brenvok-mail \
    --corpus "$corpus" --markdown bench/redis-results.md "$@"
