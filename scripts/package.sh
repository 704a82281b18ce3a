#!/bin/sh
# Builds the Debian package of brenvok with Debian's own compiler and linker
# flags (hardening, reproducible paths) and prints the path of the .deb.
#
#   scripts/package.sh [BUILD_DIR]     (default: build-package, below the source tree)
#
# Install it with `sudo dpkg -i build-package/brenvok_*.deb` (or `apt install
# ./build-package/brenvok_*.deb`, which also fetches the libraries it needs).
set -eu
cd "$(dirname "$0")/.."

./scripts/setup.sh >&2

dir=${1:-build-package}
jobs=${BRENVOK_JOBS:-$(nproc 2>/dev/null || echo 2)}

# A Debian package links the system's shared GLib and QDBM (and through them
# PCRE2 and zlib) rather than copies of its own, so that their security
# updates reach it and its dependencies name them.
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENVOK_BUILD_TESTS=OFF \
    -DBRENVOK_SANITIZE=OFF -DBRENVOK_FUZZ=OFF -DBRENVOK_STATIC_DEPS=OFF \
    -DCMAKE_C_FLAGS="$cppflags $(dpkg-buildflags --get CFLAGS)" \
    -DCMAKE_CXX_FLAGS="$cppflags $(dpkg-buildflags --get CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >&2
cmake --build "$dir" -j "$jobs" >&2
# A package made earlier in the same directory must not be taken for this one.
rm -f "$dir"/brenvok_*.deb
(cd "$dir" && cpack -G DEB >&2)
ls "$dir"/brenvok_*.deb
