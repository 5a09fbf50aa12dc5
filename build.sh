#!/usr/bin/env bash
# Builds quorvane and runs it, its tests or its benchmark. Installs the Debian
# packages it needs first (with sudo when not root).
#
#   ./build.sh demo       build, then publish the tool's own executable into ./public, check
#                         the tree with quorvane-verify, and update a copy from it
#   ./build.sh test       build, then run every test (but the long ones: ctest -L long)
#   ./build.sh sanitize   build with AddressSanitizer and UndefinedBehaviorSanitizer, run every test
#   ./build.sh tsan       build with ThreadSanitizer, run the parallel compressor's tests
#   ./build.sh posix      build the POSIX host from plain POSIX calls alone (no Linux extras,
#                         no _GNU_SOURCE), run every test
#   ./build.sh bench      build, then time quorvane against other gzip writers (bench/run.sh)
#   ./build.sh windows    build build-windows/quorvane.exe and run its tests under Wine
#   ./build.sh windows-zip  the same, then package it as build-windows/quorvane-*-windows-amd64.zip
#   ./build.sh package    build the Debian packages build/quorvane_<version>_<arch>.deb,
#                         libquorvane-update0 and libquorvane-update-dev, and
#                         quorvane-<version>.tar.gz; check them with lintian; as root, install
#                         them, run the tools once and build the example against the library
#   ./build.sh cross ARCH cross-compile for ARCH (arm64, s390x or armhf) into build-ARCH/ with
#                         Debian's cross toolchain and the target's own libraries, and run
#                         every test under qemu-user
#   ./build.sh release    build-release/quorvane-<version>-linux-{amd64,arm64}.tar.gz: statically
#                         linked executables (libcurl built from Debian's source for the URL
#                         form), each tried in an empty root (arm64 under qemu)
#   ./build.sh build      build only (into build/)
set -euo pipefail
cd "$(dirname "$0")"

packages=(g++ cmake ninja-build pkg-config libssl-dev libdeflate-dev libsodium-dev libbz2-dev
  libdivsufsort-dev libgtest-dev zlib1g-dev gzip libcurl4-openssl-dev)
# What the tests use beside the tool: the web server that quorvane-verify's
# tests fetch a published tree from, openssl to make its test certificate
# authority, minisign to make signing keys and check signatures, and Ceph's
# gateway, the S3 service that quorvane-feed's tests push to and pull from;
# Python for the check of the README and the guides.
test_packages=(nginx openssl minisign bsdiff radosgw ceph-mon ceph-osd python3)

# build DIR TARGET [cmake options...]: a line per step; on failure, the end
# of the step's log. TARGET may name several targets, separated by blanks.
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
  # shellcheck disable=SC2086 # TARGET may name several, split at blanks
  if ! cmake --build "$dir" -j "$(nproc)" --target $target >"$dir/build.log" 2>&1; then
    tail -n 40 "$dir/build.log"
    echo "Building $target failed (whole log: $dir/build.log)"
    exit 1
  fi
}

# The Windows build: MinGW-w64 from Debian; libdeflate, libsodium, libbz2,
# libcurl and GoogleTest built for Windows from Debian's sources; tests run
# under Wine.
# What builds a library from Debian's source package (tools/debian-source.sh).
source_packages=(dpkg-dev autoconf automake libtool)
windows_packages=(g++-mingw-w64-x86-64-posix wine64 libz-mingw-w64-dev "${source_packages[@]}")
build_windows() {
  build build quorvane -DCMAKE_BUILD_TYPE=Release  # to compare images with
  tools/install-packages.sh "${windows_packages[@]}"
  tools/windows-deps.sh build-windows/deps
  sample=build-windows/sample.bin
  [ -f "$sample" ] || tools/sample-binary.sh 60000000 "$sample"
  PKG_CONFIG_LIBDIR=$PWD/build-windows/deps/lib/pkgconfig \
    build build-windows all -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
    -DQUORVANE_WINDOWS_PREFIX="$PWD/build-windows/deps" -DBUILD_TESTING=ON \
    -DQUORVANE_CURL_PREFIX="$PWD/build-windows/deps/curl" \
    -DQUORVANE_DIVSUFSORT_PREFIX="$PWD/build-windows/deps/divsufsort" \
    -DQUORVANE_LINUX_BIN="$PWD/build/quorvane" -DQUORVANE_SAMPLE_BINARY="$PWD/$sample"
}

# Runs the Windows tests under Wine, in a prefix of the build's own, and stops
# that prefix's wineserver afterwards.
test_windows() {
  tools/install-packages.sh "${test_packages[@]}"
  export WINEPREFIX=$PWD/build-windows/wineprefix WINEDEBUG=-all
  trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
  /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 || true
  # A new prefix goes on setting itself up after wineboot returns; tests that
  # start meanwhile may see their processes fail. Wait until it is idle (a
  # bounded wait: a wineserver kept alive on purpose never goes idle).
  timeout 120 /usr/lib/wine/wineserver -w || true
  ctest --test-dir build-windows --output-on-failure -j "$(nproc)"
}

# Cross builds: Debian's cross toolchain, the target's libraries from its
# own Debian packages unpacked into a sysroot, GoogleTest built for the target
# from the sources Debian's libgtest-dev installs, tests under qemu-user.
cross_triplet() {
  case "$1" in
    arm64) echo aarch64-linux-gnu ;;
    s390x) echo s390x-linux-gnu ;;
    armhf) echo arm-linux-gnueabihf ;;
    *) echo "unknown architecture '$1': arm64, s390x or armhf" >&2; return 1 ;;
  esac
}
# qemu-user names its emulators after the triplet's processor.
cross_qemu() {
  echo "qemu-$(cross_triplet "$1" | cut -d- -f1)-static"
}
# cross_setup ARCH DIR: the cross toolchain, the target's libraries in
# DIR/sysroot, and the environment that cmake/linux-cross.cmake reads.
cross_setup() {
  local arch=$1 dir=$2 triplet sysroot
  triplet=$(cross_triplet "$arch")
  sysroot=$PWD/$dir/sysroot
  tools/install-packages.sh "${packages[@]}" "g++-$triplet" qemu-user-static
  [ -f "$sysroot/usr/include/bzlib.h" ] ||
    tools/target-debs.sh "$arch" "$sysroot" libssl-dev libdeflate-dev libsodium-dev libbz2-dev \
      zlib1g-dev
  export QUORVANE_CROSS_TRIPLET=$triplet QUORVANE_CROSS_SYSROOT=$sysroot
  QUORVANE_CROSS_QEMU=$(cross_qemu "$arch")
  export QUORVANE_CROSS_QEMU
  export PKG_CONFIG_LIBDIR=$sysroot/usr/lib/$triplet/pkgconfig:$sysroot/usr/share/pkgconfig
  export PKG_CONFIG_SYSROOT_DIR=$sysroot
}
build_cross() {
  local arch=$1 dir=build-$1
  cross_triplet "$arch" >/dev/null || exit 2
  build build quorvane -DCMAKE_BUILD_TYPE=Release  # to compare images with
  cross_setup "$arch" "$dir"
  local sysroot=$QUORVANE_CROSS_SYSROOT
  if [ ! -f "$sysroot/usr/lib/cmake/GTest/GTestConfig.cmake" ]; then
    echo "Building GoogleTest for $arch"
    cmake -S /usr/src/googletest -B "$dir/googletest" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/linux-cross.cmake" -DCMAKE_INSTALL_PREFIX="$sysroot/usr" \
      -DBUILD_GMOCK=OFF -DCMAKE_CXX_FLAGS="-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64" >/dev/null
    cmake --build "$dir/googletest" >/dev/null
    cmake --install "$dir/googletest" >/dev/null
  fi
  tools/install-packages.sh "${source_packages[@]}"
  tools/static-divsufsort.sh "$sysroot/opt/divsufsort" "$PWD/cmake/linux-cross.cmake"
  local sample=$dir/sample.bin
  [ -f "$sample" ] || tools/sample-binary.sh 20000000 "$sample"
  build "$dir" all -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON -DQUORVANE_VERIFY_FETCH=OFF \
    -DQUORVANE_DIVSUFSORT_PREFIX="$sysroot/opt/divsufsort" \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/linux-cross.cmake" \
    -DQUORVANE_NATIVE_BIN="$PWD/build/quorvane" -DQUORVANE_SAMPLE_BINARY="$PWD/$sample"
}

# release_archive ARCH: statically linked executables for ARCH (amd64 here,
# others cross-compiled), with the README, the licence and the man pages, and
# the update library's static archive and header, as
# build-release/quorvane-VERSION-linux-ARCH.tar.gz, whose path it leaves in
# release_path.
release_archive() {
  local arch=$1 dir=build-release/$1
  if [ "$arch" = amd64 ]; then
    tools/static-curl.sh "$dir/curl"
    tools/static-divsufsort.sh "$dir/divsufsort"
    build "$dir" all -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DQUORVANE_STATIC_EXE=ON \
      -DQUORVANE_CURL_PREFIX="$PWD/$dir/curl" -DQUORVANE_DIVSUFSORT_PREFIX="$PWD/$dir/divsufsort"
  else
    # libcurl goes into the sysroot, where the cross build looks for libraries.
    (cross_setup "$arch" "$dir" &&
      tools/static-curl.sh "$QUORVANE_CROSS_SYSROOT/opt/curl" "$QUORVANE_CROSS_TRIPLET" &&
      tools/static-divsufsort.sh "$QUORVANE_CROSS_SYSROOT/opt/divsufsort" \
        "$PWD/cmake/linux-cross.cmake" &&
      build "$dir" all -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        -DQUORVANE_STATIC_EXE=ON -DQUORVANE_CURL_PREFIX="$QUORVANE_CROSS_SYSROOT/opt/curl" \
        -DQUORVANE_DIVSUFSORT_PREFIX="$QUORVANE_CROSS_SYSROOT/opt/divsufsort" \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/linux-cross.cmake")
  fi
  cmake --build "$dir" --target docs >/dev/null
  local version name
  version=$(sed -n 's/^project(quorvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  name=quorvane-$version-linux-$arch
  rm -rf "build-release/$name"
  mkdir -p "build-release/$name"
  cp "$dir/quorvane" "$dir/quorvane-verify" "$dir/quorvane-update" "$dir/quorvane-feed" \
    README.md LICENSE "$dir/quorvane.1" "$dir/quorvane-verify.1" "$dir/quorvane-update.1" \
    "$dir/quorvane-feed.1" \
    "$dir/libquorvane-update.a" setup/quorvane/client/quorvane_update.h \
    "$dir"/dev-flat/{quorvane-update.pc,QuorvaneUpdateConfig.cmake,QuorvaneUpdateConfigVersion.cmake} \
    "build-release/$name/"
  mkdir "build-release/$name/doc"
  cp doc/*.md "build-release/$name/doc/"  # the guides the README links to
  tar -C build-release -czf "build-release/$name.tar.gz" --owner=0 --group=0 "$name"
  release_path=build-release/$name.tar.gz
}

case "${1:-}" in
  build)
    build build all -DCMAKE_BUILD_TYPE=Release
    ;;
  demo)
    build build "quorvane quorvane-verify quorvane-update" -DCMAKE_BUILD_TYPE=Release
    # Two releases of the same binary, so the tree shows a prior release too.
    ./build/quorvane -o public -desc "first release" build/quorvane 1.0 >/dev/null
    ./build/quorvane -o public -desc "demo release" build/quorvane 1.1
    echo
    find public | sort
    echo
    cat public/*.json
    echo
    echo
    ./build/quorvane-verify public
    echo
    # An older copy brought up to date from the tree.
    head -c 1000 build/quorvane >old-app
    ./build/quorvane-update -platform windows-amd64 public old-app 2>/dev/null
    ;;
  test)
    tools/install-packages.sh "${test_packages[@]}"
    build build all -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON
    ctest --test-dir build --output-on-failure -j "$(nproc)" -LE long
    ;;
  sanitize)
    tools/install-packages.sh "${test_packages[@]}"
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
    rm -f build/*.deb
    (cd build && cpack -G DEB >cpack.log 2>&1 && cpack --config CPackSourceConfig.cmake >>cpack.log 2>&1) ||
      { tail -n 30 build/cpack.log; exit 1; }
    debs=(build/*.deb)
    ls "${debs[@]}" build/quorvane-*.tar.gz
    echo "Checking ${debs[*]} with lintian"
    lintian --fail-on error,warning "${debs[@]}"
    if [ "$(id -u)" -eq 0 ]; then
      tests/installed_package.sh "${debs[@]}"
    else
      echo "Not root: the package was not installed to try it"
    fi
    ;;
  release)
    tools/install-packages.sh "${packages[@]}" "${test_packages[@]}" "${source_packages[@]}" file
    for arch in amd64 arm64; do
      release_archive "$arch"
      echo "Checking $release_path in an empty root"
      tests/static_release.sh "$release_path" "$([ "$arch" = amd64 ] || cross_qemu "$arch")"
    done
    ;;
  cross)
    tools/install-packages.sh "${test_packages[@]}"
    build_cross "${2:-}"
    ctest --test-dir "build-$2" --output-on-failure -j "$(nproc)" -LE long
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
