#!/usr/bin/env bash
# Builds the libraries the Windows build needs, for x86-64 Windows with
# Debian's MinGW-w64, into PREFIX: libdeflate, libsodium and libbz2 from
# Debian's source packages (the versions Debian ships for Linux), libcurl with
# Schannel into PREFIX/curl (tools/static-curl.sh), libdivsufsort into
# PREFIX/divsufsort (tools/static-divsufsort.sh), and GoogleTest from the
# sources that Debian's libgtest-dev installs. Does nothing for what PREFIX
# already holds.
#
#   tools/windows-deps.sh PREFIX
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=$(realpath -m "$1")
triple=x86_64-w64-mingw32
mkdir -p "$prefix/src" "$prefix/lib/pkgconfig" "$prefix/include"

if [ ! -f "$prefix/lib/libdeflate.a" ]; then
  version=$(dpkg-query -W -f='${Version}' libdeflate-dev)
  rm -rf "$prefix/src/libdeflate"
  tools/debian-source.sh "$prefix/src/libdeflate" "libdeflate=$version" >/dev/null
  src=$(find "$prefix/src/libdeflate" -mindepth 1 -maxdepth 1 -type d -name 'libdeflate-*')
  make -C "$src" -j "$(nproc)" CC="$triple-gcc-posix" AR="$triple-ar" libdeflatestatic.lib >/dev/null
  cp "$src/libdeflatestatic.lib" "$prefix/lib/libdeflate.a"
  cp "$src/libdeflate.h" "$prefix/include/"
  cat >"$prefix/lib/pkgconfig/libdeflate.pc" <<PC
prefix=$prefix
Name: libdeflate
Description: Fast implementation of DEFLATE, zlib, and gzip (static, for Windows)
Version: ${version%%-*}
Libs: -L\${prefix}/lib -ldeflate
Cflags: -I\${prefix}/include
PC
fi

if [ ! -f "$prefix/lib/libsodium.a" ]; then
  version=$(dpkg-query -W -f='${Version}' libsodium-dev)
  rm -rf "$prefix/src/libsodium"
  tools/debian-source.sh "$prefix/src/libsodium" "libsodium=$version" >/dev/null
  src=$(find "$prefix/src/libsodium" -mindepth 1 -maxdepth 1 -type d -name 'libsodium-*')
  log=$prefix/src/libsodium/build.log
  if ! (cd "$src" && autoreconf -fi && ./configure --host="$triple" CC="$triple-gcc-posix" \
    --prefix="$prefix" --disable-shared --enable-static --disable-dependency-tracking &&
    make -j "$(nproc)" && make install) >"$log" 2>&1; then
    tail -n 30 "$log"
    echo "Building libsodium for Windows failed (whole log: $log)"
    exit 1
  fi
fi

if [ ! -f "$prefix/lib/libbz2.a" ]; then
  version=$(dpkg-query -W -f='${Version}' libbz2-dev)
  rm -rf "$prefix/src/bzip2"
  tools/debian-source.sh "$prefix/src/bzip2" "bzip2=$version" >/dev/null
  src=$(find "$prefix/src/bzip2" -mindepth 1 -maxdepth 1 -type d -name 'bzip2-*')
  if ! make -C "$src" -j "$(nproc)" CC="$triple-gcc-posix" AR="$triple-ar" \
    RANLIB="$triple-ranlib" libbz2.a >"$prefix/src/bzip2/build.log" 2>&1; then
    tail -n 30 "$prefix/src/bzip2/build.log"
    echo "Building libbz2 for Windows failed (whole log: $prefix/src/bzip2/build.log)"
    exit 1
  fi
  cp "$src/libbz2.a" "$prefix/lib/"
  cp "$src/bzlib.h" "$prefix/include/"
fi

tools/static-curl.sh "$prefix/curl" "$triple"
tools/static-divsufsort.sh "$prefix/divsufsort" "$PWD/cmake/mingw-w64-x86_64.cmake"

if [ ! -f "$prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
  cmake -S /usr/src/googletest -B "$prefix/src/googletest" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=OFF -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build "$prefix/src/googletest" >/dev/null
  cmake --install "$prefix/src/googletest" >/dev/null
fi
