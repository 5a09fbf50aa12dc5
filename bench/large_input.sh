#!/usr/bin/env bash
# Publishes an input larger than 4 GiB (a sparse file with some random data in
# it) and checks that the image's length field is the input size modulo 2^32
# and that the image decompresses to the input. Prints the run's time and
# peak memory.
#
#   bench/large_input.sh [SIZE]     default: 4600M (anything truncate -s takes)
#
# QUORVANE names the tool to test (default: build/quorvane, built if missing);
# QUORVANE_EMULATOR, when set, the command that runs it (another
# architecture's build under qemu-user, say).
set -euo pipefail
cd "$(dirname "$0")/.."
size=${1:-4600M}
tool=${QUORVANE:-$PWD/build/quorvane}
read -ra emulator <<<"${QUORVANE_EMULATOR:-}"
[ -x "$tool" ] || ./build.sh build >/dev/null
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (package time)"; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

input=$work/big
truncate -s "$size" "$input"
bytes=$(stat -c %s "$input")
# Random data at the start, across the 4 GiB mark and at the end.
for at in 0 $((4294967296 - 1000000)) $((bytes - 3000000)); do
  [ "$at" -ge 0 ] && [ "$at" -lt "$bytes" ] || continue
  head -c 2000000 /dev/urandom | dd of="$input" bs=1M seek="$at" oflag=seek_bytes conv=notrunc status=none
done
truncate -s "$bytes" "$input"

echo "input: $bytes bytes (sparse)"
/usr/bin/time -f "publish: %e s wall, %U s user, %S s system, peak memory %M KB" \
  "${emulator[@]}" "$tool" -o "$work/out" "$input" 1.0 >/dev/null
image=$work/out/1.0/windows-amd64.gz
imageBytes=$(stat -c %s "$image")
isize=$(od -An -tu4 -j $((imageBytes - 4)) -N 4 "$image" | tr -d ' ')
echo "image: $imageBytes bytes; length field $isize; input size mod 2^32: $((bytes % 4294967296))"
[ "$isize" -eq $((bytes % 4294967296)) ] || { echo "FAIL: length field"; exit 1; }
gzip -dc "$image" | cmp - "$input" || { echo "FAIL: image does not decompress to the input"; exit 1; }
echo "image decompresses to the input: yes"
hex=$(sha256sum "$input" | cut -d' ' -f1)
digest=$(printf '%b' "$(sed 's/../\\x&/g' <<<"$hex")" | base64)
grep -q "\"Sha256\": \"$digest\"" "$work/out/windows-amd64.json" ||
  { echo "FAIL: the manifest does not name the input's digest $digest"; exit 1; }
echo "manifest names the input's digest: yes"
