#!/usr/bin/env bash
# Publishes one real binary with the Linux build and with the Windows build
# (under Wine), and checks that both write the same image bytes and the same
# manifest, but for the publishing time.
#
#   tests/same_image.sh LINUX_QUORVANE WINDOWS_QUORVANE_EXE BINARY
set -euo pipefail
linux=$1
windows=$2
binary=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$binary" "$work/app"
cd "$work"
"$linux" -o linux app 1.0 >/dev/null
/usr/lib/wine/wine64 "$windows" -o windows app 1.0 >/dev/null
cmp linux/1.0/windows-amd64.gz windows/1.0/windows-amd64.gz
strip_time() { grep -v '"UpdateTime"' "$1"; }
diff <(strip_time linux/windows-amd64.json) <(strip_time windows/windows-amd64.json)
echo "same image ($(stat -c %s linux/1.0/windows-amd64.gz) bytes) and digest for $(stat -c %s app) bytes of $binary"
