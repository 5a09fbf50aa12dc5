#!/usr/bin/env bash
# Builds quorvane and runs it, its tests or its benchmark. Installs the Debian
# packages it needs first (with sudo when not root).
#
#   ./build.sh demo       build, then publish the tool's own executable into ./public
#   ./build.sh test       build, then run every test
#   ./build.sh sanitize   build with AddressSanitizer and UndefinedBehaviorSanitizer, run every test
#   ./build.sh tsan       build with ThreadSanitizer, run the parallel compressor's tests
#   ./build.sh bench      build, then time quorvane against other gzip writers (bench/run.sh)
#   ./build.sh build      build only (into build/)
set -euo pipefail
cd "$(dirname "$0")"

packages=(g++ cmake ninja-build pkg-config libssl-dev libdeflate-dev libgtest-dev zlib1g-dev gzip)

# build DIR TARGET [cmake options...]
build() {
  local dir=$1 target=$2
  shift 2
  tools/install-packages.sh "${packages[@]}"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  if ! cmake --build "$dir" -j "$(nproc)" --target "$target" >"$dir/build.log" 2>&1; then
    cat "$dir/build.log"
    exit 1
  fi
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
    build build all -DCMAKE_BUILD_TYPE=Release
    ctest --test-dir build --output-on-failure -j "$(nproc)"
    ;;
  sanitize)
    build build-asan all -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_SANITIZE=address,undefined
    ctest --test-dir build-asan --output-on-failure -j "$(nproc)"
    ;;
  tsan)
    build build-tsan all -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_SANITIZE=thread
    ctest --test-dir build-tsan --output-on-failure -R '^Gzip'
    ;;
  bench)
    exec bench/run.sh "${@:2}"
    ;;
  *)
    sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
