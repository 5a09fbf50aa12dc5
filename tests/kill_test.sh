#!/usr/bin/env bash
# Kills quorvane with SIGKILL at random moments while it publishes releases
# into one tree, and after every kill checks every manifest in the tree: it
# must be complete JSON in the tool's layout, name a version whose image
# exists, and that image must decompress to content whose SHA-256 is the
# manifest's digest. Where minisign is installed the releases are signed, and
# once a run that publishes nothing has finished what the killed one left,
# every manifest and image it names must stand beside a signature that
# minisign accepts. Last, one run that is not killed must leave no temporary
# file or journal anywhere in the tree.
#
#   tests/kill_test.sh [KILLS] [MB]    default: 200 kills, inputs of 20 MB
#
# QUORVANE names the tool to test (default: build/quorvane, built if missing).
#
# Each publish is a directory of three platforms, each input MB megabytes of
# real shared libraries; every round publishes a new release of changed inputs.
set -euo pipefail
cd "$(dirname "$0")/.."
kills=${1:-200}
mb=${2:-20}
tool=${QUORVANE:-$PWD/build/quorvane}
[ -x "$tool" ] || ./build.sh build >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/tree"
if command -v minisign >/dev/null; then
  minisign -G -W -p "$work/key.pub" -s "$work/key" >/dev/null
  export QUORVANE_SIGNING_KEY=$work/key
fi
platforms=(darwin-arm64 linux-amd64 windows-amd64.exe)

tools/sample-binary.sh $((mb * 1000000)) "$work/base"

make_inputs() {  # round
  local p
  for p in "${platforms[@]}"; do
    { cat "$work/base"; echo "round $1 $p"; } >"$work/bin/$p"
  done
}

manifest_re='^\{\n    "Version": "[^"\\]*",\n    "Sha256": "[A-Za-z0-9+/]{43}=",\n    "Desc": "[^"\\]*",\n    "UpdateTime": "\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"\n\}$'

# Prints one line per fault in the tree; prints nothing for a sound tree.
check_tree() {
  local m platform version want got image
  for m in "$work/tree"/*.json; do
    [ -e "$m" ] || continue
    platform=$(basename "$m" .json)
    if ! grep -qzP "$manifest_re" "$m"; then
      echo "incomplete manifest $m"
      continue
    fi
    version=$(sed -n 's/^    "Version": "\(.*\)",$/\1/p' "$m")
    want=$(sed -n 's/^    "Sha256": "\(.*\)",$/\1/p' "$m" | base64 -d | od -An -v -tx1 | tr -d ' \n')
    image="$work/tree/$version/$platform.gz"
    if [ ! -f "$image" ]; then
      echo "$m names $version, whose image $image is missing"
      continue
    fi
    if ! got=$(gzip -dc "$image" | sha256sum | cut -d' ' -f1) || ! gzip -t "$image" 2>/dev/null; then
      echo "$image is no valid gzip"
      continue
    fi
    [ "$got" = "$want" ] || echo "$image does not have the digest that $m names"
  done
}

# With signing: a run that stops for want of an input (once it holds the
# lock, so after it finished or undid what a killed run left), then every
# manifest and the image it names beside a signature that minisign accepts.
check_signatures() {
  local m version
  [ -n "${QUORVANE_SIGNING_KEY:-}" ] || return 0
  "$tool" -o "$work/tree" "$work/no-input" 0 >/dev/null 2>&1 || true
  for m in "$work/tree"/*.json; do
    [ -e "$m" ] || continue
    version=$(sed -n 's/^    "Version": "\(.*\)",$/\1/p' "$m")
    for f in "$m" "$work/tree/$version/$(basename "$m" .json).gz"; do
      minisign -q -Vm "$f" -p "$work/key.pub" >/dev/null 2>&1 || echo "$f is not beside its signature"
    done
  done
}

# One undisturbed publish tells how long a run takes.
make_inputs 0
start=$(date +%s%N)
"$tool" -o "$work/tree" "$work/bin" 1.0 >/dev/null
span_ms=$((($(date +%s%N) - start) / 1000000))
echo "one publish of ${#platforms[@]} x $mb MB takes about $span_ms ms; killing at random moments within it"

made=0 failed=0 finished=0 round=0
while [ "$made" -lt "$kills" ]; do
  round=$((round + 1))
  make_inputs "$round"
  "$tool" -o "$work/tree" "$work/bin" "1.$round" >/dev/null 2>&1 &
  pid=$!
  delay=$((RANDOM % (span_ms * 11 / 10 + 1)))
  sleep "$((delay / 1000)).$(printf '%03d' $((delay % 1000)))"
  if kill -KILL "$pid" 2>/dev/null; then
    made=$((made + 1))
  else
    finished=$((finished + 1))
  fi
  wait "$pid" 2>/dev/null || true
  faults=$(check_tree; check_signatures)
  if [ -n "$faults" ]; then
    failed=$((failed + 1))
    echo "after kill $made (release 1.$round, ${delay} ms):"
    echo "$faults" | sed 's/^/  /'
  fi
  # Keep the disk use small: releases that no manifest names go.
  named=$(sed -n 's/^    "Version": "\(.*\)",$/\1/p' "$work/tree"/*.json 2>/dev/null | sort -u)
  for d in "$work/tree"/1.*/; do
    n=$(basename "$d")
    grep -qx "$n" <<<"$named" || rm -rf "$d"
  done
done
left=$(find "$work/tree" -name '.*.tmp' -o -name '.*.journal' | wc -l)
# A run that is not killed reclaims what the killed ones left.
round=$((round + 1))
make_inputs "$round"
"$tool" -o "$work/tree" "$work/bin" "1.$round" >/dev/null
after=$(find "$work/tree" -name '.*.tmp' -o -name '.*.journal' | wc -l)
faults=$(check_tree)
[ -z "$faults" ] || { failed=$((failed + 1)); echo "after the last, undisturbed run:"; echo "$faults"; }
echo "kills: $made (runs that finished first: $finished); trees that failed the check: $failed;" \
  "temporary files left by killed runs: $left, after one more run: $after"
[ "$failed" -eq 0 ] && [ "$after" -eq 0 ]
