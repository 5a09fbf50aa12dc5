#!/usr/bin/env bash
# Builds quorvane and runs it, its tests or its benchmark. Installs the Debian
# packages it needs first (with sudo when not root).
#
#   ./build.sh demo       build, then publish the tool's own executable into ./public
#   ./build.sh test       build, then run every test (but the long ones: ctest -L long)
#   ./build.sh sanitize   build with AddressSanitizer and UndefinedBehaviorSanitizer, run every test
#   ./build.sh tsan       build with ThreadSanitizer, run the parallel compressor's tests
#   ./build.sh posix      build the POSIX host from plain POSIX calls alone (no Linux extras,
#                         no _GNU_SOURCE), run every test
#   ./build.sh bench      build, then time quorvane against other gzip writers (bench/run.sh)
#   ./build.sh windows    build build-windows/quorvane.exe and run its tests under Wine
#   ./build.sh windows-zip  the same, then package it as build-windows/quorvane-*-windows-amd64.zip
#   ./build.sh package    build build/quorvane_<version>_<arch>.deb and quorvane-<version>.tar.gz,
#                         check the package with lintian; as root, install it and run it once
#   ./build.sh build      build only (into build/)
set -euo pipefail
cd "$(dirname "$0")"

packages=(g++ cmake ninja-build pkg-config libssl-dev libdeflate-dev libgtest-dev zlib1g-dev gzip)

# build DIR TARGET [cmake options...]: a line per step; on failure, the end
# of the step's log.
build() {
  local dir=$1 target=$2
  shift 2
  tools/install-packages.sh "${packages[@]}"
  mkdir -p "$dir"
  echo "Configuring $dir"
  if ! cmake -S . -B "$dir" -G Ninja "$@" >"$dir/configure.log" 2>&1; then
    tail -n 30 "$dir/configure.log"
    echo "Configuring $dir failed (whole log: $dir/configure.log)"
    exit 1
  fi
  echo "Building $target in $dir"
  if ! cmake --build "$dir" -j "$(nproc)" --target "$target" >"$dir/build.log" 2>&1; then
    tail -n 40 "$dir/build.log"
    echo "Building $target failed (whole log: $dir/build.log)"
    exit 1
  fi
}

# The Windows build: MinGW-w64 from Debian, libdeflate and GoogleTest built
# for Windows from Debian's sources, tests run under Wine.
windows_packages=(g++-mingw-w64-x86-64-posix wine64 libz-mingw-w64-dev dpkg-dev)
build_windows() {
  build build quorvane -DCMAKE_BUILD_TYPE=Release  # to compare images with
  tools/install-packages.sh "${windows_packages[@]}"
  tools/windows-deps.sh build-windows/deps
  sample=build-windows/sample.bin
  [ -f "$sample" ] || tools/sample-binary.sh 60000000 "$sample"
  PKG_CONFIG_LIBDIR=$PWD/build-windows/deps/lib/pkgconfig \
    cmake -S . -B build-windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
    -DQUORVANE_WINDOWS_PREFIX="$PWD/build-windows/deps" -DBUILD_TESTING=ON \
    -DQUORVANE_LINUX_BIN="$PWD/build/quorvane" -DQUORVANE_SAMPLE_BINARY="$PWD/$sample" >/dev/null
  if ! cmake --build build-windows -j "$(nproc)" >build-windows/build.log 2>&1; then
    cat build-windows/build.log
    exit 1
  fi
}

# Runs the Windows tests under Wine, in a prefix of the build's own, and stops
# that prefix's wineserver afterwards.
test_windows() {
  export WINEPREFIX=$PWD/build-windows/wineprefix WINEDEBUG=-all
  trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
  /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 || true
  # A new prefix goes on setting itself up after wineboot returns; tests that
  # start meanwhile may see their processes fail. Wait until it is idle (a
  # bounded wait: a wineserver kept alive on purpose never goes idle).
  timeout 120 /usr/lib/wine/wineserver -w || true
  ctest --test-dir build-windows --output-on-failure -j "$(nproc)"
}

case "${1:-}" in
  build)
    build build all -DCMAKE_BUILD_TYPE=Release
    ;;
  demo)
    build build quorvane -DCMAKE_BUILD_TYPE=Release
    # Two releases of the same binary, so the tree shows a prior release too.
    ./build/quorvane -o public -desc "first release" build/quorvane 1.0 >/dev/null
    ./build/quorvane -o public -desc "demo release" build/quorvane 1.1
    echo
    find public | sort
    echo
    cat public/*.json
    echo
    ;;
  test)
    build build all -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON
    ctest --test-dir build --output-on-failure -j "$(nproc)" -LE long
    ;;
  sanitize)
    build build-asan all -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_SANITIZE=address,undefined \
      -DBUILD_TESTING=ON
    ctest --test-dir build-asan --output-on-failure -j "$(nproc)" -LE long
    ;;
  tsan)
    build build-tsan all -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_SANITIZE=thread \
      -DBUILD_TESTING=ON
    ctest --test-dir build-tsan --output-on-failure -L threads
    ;;
  posix)
    build build-posix all -DCMAKE_BUILD_TYPE=Release -DQUORVANE_PLAIN_POSIX=ON -DBUILD_TESTING=ON
    ctest --test-dir build-posix --output-on-failure -j "$(nproc)" -LE long
    ;;
  bench)
    exec bench/run.sh "${@:2}"
    ;;
  package)
    packages+=(dpkg-dev file lintian man-db)
    build build all -DCMAKE_BUILD_TYPE=Release
    echo "Packaging"
    (cd build && cpack -G DEB >cpack.log 2>&1 && cpack --config CPackSourceConfig.cmake >>cpack.log 2>&1) ||
      { tail -n 30 build/cpack.log; exit 1; }
    deb=$(ls build/quorvane_*.deb)
    ls "$deb" build/quorvane-*.tar.gz
    echo "Checking $deb with lintian"
    lintian --fail-on error "$deb"
    if [ "$(id -u)" -eq 0 ]; then
      tests/installed_package.sh "$deb"
    else
      echo "Not root: the package was not installed to try it"
    fi
    ;;
  windows)
    build_windows
    test_windows
    ;;
  windows-zip)
    build_windows
    test_windows
    cmake --build build-windows --target package >/dev/null
    ls build-windows/quorvane-*-windows-amd64.zip
    ;;
  *)
    awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"
    exit 2
    ;;
esac
