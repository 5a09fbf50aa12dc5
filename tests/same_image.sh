#!/usr/bin/env bash
# Publishes one real binary with the native Linux build and with another
# build (the Windows one under Wine, another architecture's under qemu), and
# checks that both write the same image bytes and the same manifest, but for
# the publishing time.
#
#   tests/same_image.sh NATIVE_QUORVANE BINARY OTHER_QUORVANE_COMMAND...
set -euo pipefail
native=$1
binary=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$binary" "$work/app"
cd "$work"
"$native" -o native app 1.0 >/dev/null
"$@" -o other app 1.0 >/dev/null
cmp native/1.0/windows-amd64.gz other/1.0/windows-amd64.gz
strip_time() { grep -v '"UpdateTime"' "$1"; }
diff <(strip_time native/windows-amd64.json) <(strip_time other/windows-amd64.json)
echo "same image ($(stat -c %s native/1.0/windows-amd64.gz) bytes) and digest for" \
  "$(stat -c %s app) bytes of $binary"
