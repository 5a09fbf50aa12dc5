#!/usr/bin/env bash
# Times making binary patches on real consecutive builds from Debian's
# archive: quorvane's generator (bench/make_patch.cc) beside Debian's bsdiff
# 4.3, xdelta3 and zstd's --patch-from, with gzip's size of the new binary.
# Each pair is one library from the two newest versions of its package that
# `apt-cache madison` lists, fetched with `apt-get download` and unpacked
# with `dpkg-deb`.
#
#   bench/patches.sh [PAIR...]     default: every pair (libcrypto libjvm libmergedlo libxul);
#                                  libxul takes bsdiff a quarter of an hour
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-packages.sh bsdiff xdelta3 zstd gzip time dpkg-dev libbenchmark-dev
./build.sh build >/dev/null
cmake -S . -B build-bench-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DQUORVANE_BENCH=ON >/dev/null
cmake --build build-bench-bench --target make_patch >/dev/null
maker=$PWD/build-bench-bench/make_patch
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name: package and the library's file name
declare -A pairs=(
  [libcrypto]="libssl3 libcrypto.so.3"
  [libjvm]="openjdk-17-jre-headless libjvm.so"
  [libmergedlo]="libreoffice-core libmergedlo.so"
  [libxul]="firefox-esr libxul.so"
)
names=("$@")
[ ${#names[@]} -gt 0 ] || names=(libcrypto libjvm libmergedlo libxul)

# fetch PACKAGE FILE: $work/PACKAGE/{old,new}, the file from its two newest versions.
fetch() {
  local package=$1 file=$2 dir=$work/$1 versions
  mkdir -p "$dir"
  mapfile -t versions < <(apt-cache madison "$package" | awk '{ print $3 }' | sort -Vru | head -n 2)
  (cd "$dir" && apt-get download -qq "$package=${versions[1]}" "$package=${versions[0]}" 2>/dev/null)
  for side in old new; do
    local version=${versions[0]}
    [ "$side" = old ] && version=${versions[1]}
    mkdir -p "$dir/$side.x"
    dpkg-deb -x "$(ls "$dir"/*_"${version//:/%3a}"_*.deb)" "$dir/$side.x"
    cp "$(find "$dir/$side.x" -name "$file" -type f | head -n 1)" "$dir/$side"
    rm -rf "$dir/$side.x"
  done
  rm -f "$dir"/*.deb
  echo "${versions[1]} -> ${versions[0]}"
}

# measure NAME COMMAND...: wall seconds and peak MB of one run, into $row.
measure() {
  local name=$1
  shift
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>"$work/$name.err"
  read -r wall kb <"$work/time"
  row+=$(printf '| %-9s | %13s | %8.1f | %9.0f ' "$name" "$(stat -c %s "$out")" "$wall" \
    "$((kb / 1024))")
}

echo "binary patches on $(nproc) cores, $(date -u +%Y-%m-%d)"
for name in "${names[@]}"; do
  read -r package file <<<"${pairs[$name]}"
  echo
  echo "## $file from $package $(fetch "$package" "$file")"
  old=$work/$package/old
  new=$work/$package/new
  echo "old $(stat -c %s "$old") bytes, new $(stat -c %s "$new") bytes," \
    "gzip -6 of new $(gzip -6 -c "$new" | wc -c) bytes"
  echo
  echo "| tool      | patch (bytes) | wall (s) | peak (MB) |"
  echo "|-----------|---------------|----------|-----------|"
  for tool in quorvane bsdiff xdelta3 zstd; do
    out=$work/$package/$tool.patch
    row=""
    case $tool in
      quorvane) measure quorvane "$maker" "$old" "$new" "$out" ;;
      bsdiff) measure bsdiff bsdiff "$old" "$new" "$out" ;;
      xdelta3) measure xdelta3 xdelta3 -9 -S djw -f -e -s "$old" "$new" "$out" ;;
      zstd) measure zstd zstd -q -f -19 --long=31 --patch-from="$old" "$new" -o "$out" ;;
    esac
    echo "$row|"
  done
  echo
  echo "quorvane's generator: $(tail -n 1 "$work/quorvane.err")"
  bspatch "$old" "$work/rebuilt" "$work/$package/quorvane.patch" &&
    cmp -s "$work/rebuilt" "$new" && echo "bspatch rebuilds the new binary from quorvane's patch: yes"
  rm -rf "${work:?}/$package"
done
