#!/usr/bin/env bash
# Publishes three releases of a real binary with another build (the Windows
# one under Wine) and QUORVANE_PATCHES=2, applies every patch with Linux's
# bspatch, and checks the tree with that build's own quorvane-verify.
#
#   tests/patched_elsewhere.sh QUORVANE QUORVANE_VERIFY [EMULATOR...]
set -euo pipefail
quorvane=$1
verify=$2
shift 2
command -v bspatch >/dev/null || { echo "needs bspatch (Debian: bsdiff)"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# Three builds: a real binary, then the same with bytes changed and inserted.
head -c 2000000 "$quorvane" >1.0
{ head -c 500000 1.0; head -c 3000 /dev/urandom; tail -c +500001 1.0; } >1.1
{ head -c 1200000 1.1; printf 'a new function'; tail -c +1200001 1.1; } >1.2
for v in 1.0 1.1 1.2; do
  QUORVANE_PATCHES=2 "$@" "$quorvane" -o public "$v" "$v" >/dev/null
done
n=0
for patch in public/1.0/1.1 public/1.0/1.2 public/1.1/1.2; do
  from=$(basename "$(dirname "$patch")")
  into=$(basename "$patch")
  bspatch "$from" rebuilt "$patch/windows-amd64.bsdiff"
  cmp rebuilt "$into"
  n=$((n + 1))
done
"$@" "$verify" public | tail -n 1
echo "patched under ${*:-the native build}: $n patches rebuilt their release with bspatch"
