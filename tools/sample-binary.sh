#!/usr/bin/env bash
# Writes exactly BYTES bytes of real binaries from this machine (shared
# libraries and executables joined), padded with random bytes when the machine
# has too few: realistic input for the benchmark and the kill test.
#
#   tools/sample-binary.sh BYTES OUT
set -euo pipefail
want=$1
out=$2
: >"$out"
while read -r f; do
  cat "$f" >>"$out" 2>/dev/null || true
  [ "$(stat -c %s "$out")" -ge "$want" ] && break
done < <(find /usr/lib /usr/bin -xdev -type f -size +100k 2>/dev/null | sort)
size=$(stat -c %s "$out")
if [ "$size" -lt "$want" ]; then
  head -c $((want - size)) /dev/urandom >>"$out"
else
  truncate -s "$want" "$out"
fi
