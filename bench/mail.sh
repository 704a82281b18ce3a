#!/bin/sh
# Times brenvok-mail classify (one mbox) and filter (one process per
# message) against brenvok on the SpamAssassin public corpus, fetched as
# bench/run.sh fetches it.   bench/mail.sh [runs]
set -eu
cd "$(dirname "$0")/.."

. bench/common.sh

exec python3 bench/mail.py --brenvok build-release/brenvok \
    --mail build-release/brenvok-mail --corpus "$corpus" --runs "${1:-3}"
