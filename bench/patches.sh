#!/usr/bin/env bash
# Times making binary patches on real consecutive builds from Debian's
# archive: quorvane's generator (bench/make_patch.cc) beside Debian's bsdiff
# 4.3, xdelta3 and zstd's --patch-from, with gzip's size of the new binary,
# and QVPATCH1, which carries an executable's references across
# (bench/reference_patch.cc, which also codes its streams with xz);
# then applying the patch: Debian's bspatch beside quorvane-update, from a
# directory feed and over loopback HTTP (nginx), signatures checked and the
# target written durably, the median of eleven runs each.
# Each pair is one library from the two newest versions of its package that
# `apt-cache madison` lists, fetched with `apt-get download` and unpacked
# with `dpkg-deb`; a pair named NAME-arm64 is the package's arm64 build
# (through a private apt state, tools/target-apt.sh), patched and applied
# here all the same.
#
#   bench/patches.sh [PAIR...]     default: libcrypto libjvm libmergedlo libxul (libxul takes
#                                  bsdiff a quarter of an hour); also libcurl, libxml2, and
#                                  libcurl-arm64, libxml2-arm64, libcrypto-arm64, libjvm-arm64
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-packages.sh bsdiff xdelta3 zstd gzip time dpkg-dev libbenchmark-dev minisign nginx \
  liblzma-dev libzstd-dev
./build.sh build >/dev/null
cmake -S . -B build-bench-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DQUORVANE_BENCH=ON >/dev/null
cmake --build build-bench-bench --target make_patch reference_patch >/dev/null
maker=$PWD/build-bench-bench/make_patch
carrier=$PWD/build-bench-bench/reference_patch
work=$(mktemp -d)
trap 'stop_nginx "$work/nginx"; rm -rf "$work"' EXIT
# shellcheck source=../tests/nginx.sh
source tests/nginx.sh
# shellcheck source=../tools/target-apt.sh
source tools/target-apt.sh
minisign -G -W -p "$work/key.pub" -s "$work/key" >/dev/null

# name: package and the library's file name
declare -A pairs=(
  [libcurl]="libcurl4 libcurl.so.4.8.0"
  [libxml2]="libxml2 libxml2.so.2.9.14"
  [libcrypto]="libssl3 libcrypto.so.3"
  [libjvm]="openjdk-17-jre-headless libjvm.so"
  [libmergedlo]="libreoffice-core libmergedlo.so"
  [libxul]="firefox-esr libxul.so"
)
names=("$@")
[ ${#names[@]} -gt 0 ] || names=(libcrypto libjvm libmergedlo libxul)

# fetch PACKAGE FILE ARCH: $work/PACKAGE/{old,new}, the file from its two
# newest versions built for ARCH.
fetch() {
  local package=$1 file=$2 dir=$work/$1 versions opts=()
  if [ "$3" != "$(dpkg --print-architecture)" ]; then
    target_apt "$3" "$work/apt-$3"
    opts=("${target_apt_opts[@]}")
  fi
  mkdir -p "$dir"
  mapfile -t versions < <(apt-cache "${opts[@]}" madison "$package" | awk '{ print $3 }' |
    sort -Vru | head -n 2)
  (cd "$dir" && apt-get "${opts[@]}" download -qq "$package=${versions[1]}" \
    "$package=${versions[0]}" 2>/dev/null)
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

# median_of COMMAND...: runs it eleven times after a reset (the function
# `reset`), sets $wall to the median wall seconds (to the millisecond: the
# shell's clock around the run, as time(1) gives only hundredths) and $peak
# to the largest peak MB.
median_of() {
  local walls=() kb=0 start end k
  for _ in $(seq 11); do
    reset
    start=$EPOCHREALTIME
    /usr/bin/time -f '%M' -o "$work/time" "$@" >/dev/null 2>"$work/apply.err" ||
      { cat "$work/apply.err"; return 1; }
    end=$EPOCHREALTIME
    read -r k <"$work/time"
    walls+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')")
    [ "$k" -gt "$kb" ] && kb=$k
  done
  wall=$(printf '%s\n' "${walls[@]}" | sort -g | sed -n 6p)
  peak=$((kb / 1024))
}

# apply_patch PACKAGE OLD NEW PLATFORM: the feed of two signed releases
# with the patch between them, applied by bspatch and by quorvane-update.
apply_patch() {
  local package=$1 old=$2 new=$3 platform=$4 feed=$work/$1/feed target=$work/$1/target
  for release in "1.0 $old" "1.1 $new"; do
    cp "${release#* }" "$work/$package/app"
    (cd "$work/$package" && QUORVANE_SIGNING_KEY=$work/key QUORVANE_PATCHES=1 \
      "$OLDPWD/build/quorvane" -o feed -platform "$platform" app "${release%% *}" >/dev/null)
  done
  local patch=$feed/1.0/1.1/$platform.bsdiff
  start_nginx "$work/nginx" "$feed" >/dev/null
  reset() { cp "$old" "$target"; rm -f "$(dirname "$target")/.$(basename "$target").quorvane-state" "$work/rebuilt"; sync; }
  local update=(build/quorvane-update -platform "$platform" -pubkey "$work/key.pub" -version 1.0)
  echo
  echo "applying its patch of $(stat -c %s "$patch") bytes (median of eleven runs):"
  echo
  echo "| tool                        | wall (s) | peak (MB) | ratio to bspatch (wall, peak) |"
  echo "|-----------------------------|----------|-----------|-------------------------------|"
  median_of bspatch "$old" "$work/rebuilt" "$patch"
  local base_wall=$wall base_peak=$peak
  printf '| %-27s | %8.3f | %9d | %29s |\n' "bspatch" "$wall" "$peak" "1, 1"
  median_of "${update[@]}" "$feed" "$target"
  cmp -s "$target" "$new" || { echo "quorvane-update did not make the new binary"; return 1; }
  printf '| %-27s | %8.3f | %9d | %29s |\n' "quorvane-update, directory" "$wall" "$peak" \
    "$(awk -v a="$wall" -v b="$base_wall" -v c="$peak" -v d="$base_peak" \
      'BEGIN { printf "%.2f, %.2f", a / b, c / d }')"
  median_of "${update[@]}" "$nginx_url" "$target"
  cmp -s "$target" "$new" || { echo "quorvane-update did not make the new binary"; return 1; }
  printf '| %-27s | %8.3f | %9d | %29s |\n' "quorvane-update, HTTP" "$wall" "$peak" \
    "$(awk -v a="$wall" -v b="$base_wall" -v c="$peak" -v d="$base_peak" \
      'BEGIN { printf "%.2f, %.2f", a / b, c / d }')"
  stop_nginx "$work/nginx"
}

echo "binary patches on $(nproc) cores, $(date -u +%Y-%m-%d)"
for name in "${names[@]}"; do
  arch=$(dpkg --print-architecture)
  [[ $name == *-arm64 ]] && arch=arm64
  [ -n "${pairs[${name%-arm64}]:-}" ] || { echo "no pair $name" >&2; exit 2; }
  read -r package file <<<"${pairs[${name%-arm64}]}"
  echo
  echo "## $file from $package ($arch) $(fetch "$package" "$file" "$arch")"
  old=$work/$package/old
  new=$work/$package/new
  echo "old $(stat -c %s "$old") bytes, new $(stat -c %s "$new") bytes," \
    "gzip -6 of new $(gzip -6 -c "$new" | wc -c) bytes"
  echo
  echo "| tool      | patch (bytes) | wall (s) | peak (MB) |"
  echo "|-----------|---------------|----------|-----------|"
  for tool in quorvane qvpatch bsdiff xdelta3 zstd; do
    out=$work/$package/$tool.patch
    row=""
    case $tool in
      quorvane) measure quorvane "$maker" "$old" "$new" "$out" ;;
      qvpatch) measure qvpatch "$carrier" "$old" "$new" "$out" ;;
      bsdiff) measure bsdiff bsdiff "$old" "$new" "$out" ;;
      xdelta3) measure xdelta3 xdelta3 -9 -S djw -f -e -s "$old" "$new" "$out" ;;
      zstd) measure zstd zstd -q -f -19 --long=31 --patch-from="$old" "$new" -o "$out" ;;
    esac
    echo "$row|"
  done
  echo
  echo "quorvane's generator: $(tail -n 1 "$work/quorvane.err")"
  echo "QVPATCH1's streams by coder (one thread decoding them):"
  "$carrier" "$old" "$new" "$work/$package/coders.patch" --coders 2>&1 | tail -n 3 | sed 's/^/  /'
  bspatch "$old" "$work/rebuilt" "$work/$package/quorvane.patch" &&
    cmp -s "$work/rebuilt" "$new" && echo "bspatch rebuilds the new binary from quorvane's patch: yes"
  apply_patch "$package" "$old" "$new" "linux-$arch"
  rm -rf "${work:?}/$package"
done
