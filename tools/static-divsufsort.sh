#!/usr/bin/env bash
# Builds libdivsufsort as a static library from Debian's source package (the
# version Debian ships; Debian's -dev package has no static archive) into
# PREFIX, with CMake and the toolchain file TOOLCHAIN when given (Windows,
# another Linux architecture). Does nothing when PREFIX already holds it.
#
#   tools/static-divsufsort.sh PREFIX [TOOLCHAIN]
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=$(realpath -m "$1")
toolchain=${2:-}
[ -f "$prefix/lib/libdivsufsort.a" ] && exit 0
mkdir -p "$prefix/src"
version=$(dpkg-query -W -f='${Version}' libdivsufsort-dev)
rm -rf "$prefix/src/libdivsufsort"
tools/debian-source.sh "$prefix/src/libdivsufsort" "libdivsufsort=$version" >/dev/null
src=$(find "$prefix/src/libdivsufsort" -mindepth 1 -maxdepth 1 -type d -name 'libdivsufsort-*')
log=$prefix/src/libdivsufsort/build.log
if ! (cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF -DBUILD_EXAMPLES=OFF \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON &&
  cmake --build "$src/build" && cmake --install "$src/build") >"$log" 2>&1; then
  tail -n 30 "$log"
  echo "Building libdivsufsort${toolchain:+ with $toolchain} failed (whole log: $log)"
  exit 1
fi
