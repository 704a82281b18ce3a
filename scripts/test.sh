#!/bin/sh
# Installs what is needed, checks that every C++ file is formatted as
# .clang-format says, then builds brenvok twice, plainly and with
# AddressSanitizer + UndefinedBehaviorSanitizer, and runs every test in both.
set -eu
cd "$(dirname "$0")/.."

./scripts/setup.sh
./scripts/check-format.sh

jobs=$(nproc 2>/dev/null || echo 2)

build_and_test() {
    dir=$1
    shift
    cmake -S . -B "$dir" -DBRENVOK_WERROR=ON -DBRENVOK_BUILD_TESTS=ON "$@"
    cmake --build "$dir" -j "$jobs"
    (cd "$dir" && ctest --output-on-failure --no-tests=error --timeout 300 -j "$jobs")
}

build_and_test build -DBRENVOK_SANITIZE=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    build_and_test build-sanitize -DBRENVOK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
