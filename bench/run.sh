#!/usr/bin/env bash
# Times quorvane publishing a binary against other single-member level-6 gzip
# writers and sha256sum, side by side, on a large (>= 100 MB) and a ~10 MB
# binary found on this machine.
#
#   bench/run.sh [LARGE [SMALL]]     default: found on the machine (the script says which)
#
# Prints, for each file, wall time (mean of hyperfine runs), CPU time (user +
# system, mean), peak memory (one run under /usr/bin/time), the ratios of
# quorvane's wall and CPU time to each other command's, and the image sizes;
# quorvane runs twice, linked with libdeflate's static archive (as built by
# default) and with its shared library. Last, the block walker's benchmark:
# walking the compressed chunks of the large file against inflating them.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-packages.sh hyperfine libdeflate-tools pigz gzip time coreutils file findutils \
  libbenchmark-dev openssl minisign
./build.sh build >/dev/null
# The same, with the shared libdeflate; and the walker's benchmark program.
for variant in shared:OFF bench:ON; do
  dir=build-bench-${variant%%:*}
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DQUORVANE_STATIC_LIBDEFLATE="$([ "$variant" = shared:OFF ] && echo OFF || echo ON)" \
    -DQUORVANE_BENCH="$([ "$variant" = bench:ON ] && echo ON || echo OFF)" >/dev/null
  cmake --build "$dir" >/dev/null
done
tool=$PWD/build/quorvane
verify=$PWD/build/quorvane-verify
shared_tool=$PWD/build-bench-shared/quorvane
cores=$(nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The first ELF file of MIN to MAX bytes in the usual places, largest first.
find_binary() {
  local min=$1 max=$2
  find /usr/lib /usr/local /opt /usr/bin /root /home -xdev -type f -size +"$min"c -size -"$max"c \
    -printf '%s %p\n' 2>/dev/null | sort -rn | while read -r _ path; do
    if head -c 4 "$path" 2>/dev/null | grep -q 'ELF'; then
      echo "$path"
      break
    fi
  done
}

large=${1:-$(find_binary 100000000 200000000)}
small=${2:-$(find_binary 8000000 16000000)}
# When the machine has no such binary, real binaries joined to that size.
if [ -z "$large" ]; then
  large=$work/large.bin
  tools/sample-binary.sh 120000000 "$large"
fi
if [ -z "$small" ]; then
  small=$work/small.bin
  tools/sample-binary.sh 10000000 "$small"
fi

bench() {
  local file=$1 runs=$2 name
  name=$(basename "$file")
  local size
  size=$(stat -c %s "$file")
  echo
  echo "## $file ($((size / 1000000)) MB)"
  cat "$file" >/dev/null  # in the page cache for everyone alike
  local -a names=(quorvane "quorvane, shared lib" "libdeflate-gzip -6" "pigz -6 -p $cores"
    "gzip -6 -n" sha256sum)
  local -a cmds=(
    "$tool -o $work/out $file 1.0 >/dev/null"
    "$shared_tool -o $work/out-shared $file 1.0 >/dev/null"
    "libdeflate-gzip -6 -c $file >$work/libdeflate.gz"
    "pigz -6 -p $cores -c $file >$work/pigz.gz"
    "gzip -6 -n -c $file >$work/gzip.gz"
    "sha256sum $file >/dev/null"
  )
  hyperfine --style none --warmup 1 --runs "$runs" --export-csv "$work/times.csv" \
    "${cmds[@]}" >/dev/null 2>&1
  local -a peak=()
  for c in "${cmds[@]}"; do
    peak+=("$( { /usr/bin/time -f '%M' sh -c "$c" ; } 2>&1 >/dev/null | tail -n 1)")
  done
  # hyperfine's CSV: command,mean,stddev,median,user,system,min,max
  local i=0 ourWall ourCpu
  ourWall=$(awk -F, 'NR == 2 { print $2 }' "$work/times.csv")
  ourCpu=$(awk -F, 'NR == 2 { print $5 + $6 }' "$work/times.csv")
  printf '| %-20s | %9s | %9s | %9s | %10s | %10s |\n' command "wall (s)" "CPU (s)" "peak (MB)" \
    "wall ratio" "CPU ratio"
  printf '|%s|%s|%s|%s|%s|%s|\n' ---------------------- ----------- ----------- ----------- \
    ------------ ------------
  awk -F, 'NR > 1 { print $2, $5 + $6 }' "$work/times.csv" | while read -r wall cpu; do
    printf '| %-20s | %9.3f | %9.3f | %9.1f | %10.2f | %10.2f |\n' "${names[$i]}" "$wall" "$cpu" \
      "$(awk -v k="${peak[$i]}" 'BEGIN { print k / 1024 }')" \
      "$(awk -v a="$ourWall" -v b="$wall" 'BEGIN { print a / b }')" \
      "$(awk -v a="$ourCpu" -v b="$cpu" 'BEGIN { print a / b }')"
    i=$((i + 1))
  done
  echo
  echo "(ratios: quorvane's time over the command's)"
  local ours gz ld
  ours=$(stat -c %s "$work/out/1.0/windows-amd64.gz")
  gz=$(stat -c %s "$work/gzip.gz")
  ld=$(stat -c %s "$work/libdeflate.gz")
  echo
  echo "image: $ours bytes; gzip -6 -n: $gz bytes (image/gzip = $(awk -v a="$ours" -v b="$gz" 'BEGIN { printf "%.4f", a / b }')); libdeflate-gzip -6: $ld bytes"
  gzip -t "$work/out/1.0/windows-amd64.gz" && gzip -dc "$work/out/1.0/windows-amd64.gz" | cmp -s - "$file" &&
    echo "image decompresses to the input: yes"
}

echo "quorvane benchmark on $(nproc) cores, $(date -u +%Y-%m-%d)"
bench "$large" 5
bench "$small" 10
# Signing: the same 200 MB binary published without and with a signing key
# (unencrypted, so that only the signing itself is timed: an encrypted key
# adds minisign's scrypt, a fixed second or two, see the README).
echo
echo "## signing: publishing a 200 MB binary without and with QUORVANE_SIGNING_KEY"
signed=$work/signed.bin
tools/sample-binary.sh 200000000 "$signed"
minisign -G -W -p "$work/bench.pub" -s "$work/bench.key" >/dev/null 2>&1
cat "$signed" >/dev/null
hyperfine --style none --warmup 1 --runs 7 --export-csv "$work/signing.csv" \
  "$tool -o $work/unsigned $signed 1.0" \
  "env QUORVANE_SIGNING_KEY=$work/bench.key $tool -o $work/signed $signed 1.0" >/dev/null 2>&1
awk -F, 'NR == 2 { w = $2 } NR == 3 {
  printf "unsigned: %.3f s wall; signed: %.3f s wall; signing adds %.1f %%\n", w, $2, ($2 / w - 1) * 100 }' \
  "$work/signing.csv"
minisign -q -Vm "$work/signed/1.0/windows-amd64.gz" -p "$work/bench.pub" &&
  echo "minisign accepts the signed image: yes"
rm -f "$signed"

echo
echo "## block walker against inflating, on the chunks of $large"
build-bench-bench/walk_bench "$large" 2>&1 | grep -E '^(-|Benchmark|walk|inflate)'


# quorvane-verify on a tree of eight releases of 60 to 130 MB of real
# binaries, against what a user would run for each image in turn.
echo
echo "## quorvane-verify on eight images, against libdeflate-gunzip | openssl dgst -sha256 per image"
for i in 1 2 3 4 5 6 7 8; do
  tools/sample-binary.sh $((50000000 + i * 10000000)) "$work/release.bin"
  # Each release its own bytes: the same libraries, shifted.
  head -c $((i * 4096)) /dev/urandom | cat - "$work/release.bin" >"$work/release$i.bin"
  "$tool" -o "$work/tree" "$work/release$i.bin" "1.$i" >/dev/null
  rm -f "$work/release.bin" "$work/release$i.bin"
done
cat "$work"/tree/*/*.gz >/dev/null  # in the page cache for both alike
hyperfine --style none --warmup 1 --runs 5 --export-csv "$work/verify.csv" \
  "$verify $work/tree" \
  "sh -c 'for f in $work/tree/*/*.gz; do libdeflate-gunzip -c \$f | openssl dgst -sha256; done'" \
  >/dev/null 2>&1
awk -F, 'NR == 2 { w = $2; c = $5 + $6 } NR == 3 {
  printf "quorvane-verify: %.3f s wall, %.3f s CPU; the pipeline: %.3f s wall, %.3f s CPU\n", w, c, $2, $5 + $6
  printf "ratios (quorvane-verify over the pipeline): wall %.2f, CPU %.2f\n", w / $2, c / ($5 + $6) }' \
  "$work/verify.csv"
du -sb "$work/tree" | awk '{ printf "tree: %d MB of images\n", $1 / 1000000 }'

# Binary patches on real consecutive builds, beside bsdiff, xdelta3 and zstd.
echo
bench/patches.sh
