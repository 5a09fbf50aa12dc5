#!/usr/bin/env bash
# quorvane-feed of another build (the Windows one under Wine, its libcurl
# built from Debian's source) against Debian's Ceph gateway: a push, the
# same push again (nothing to store), a pull into another directory, and
# quorvane-verify of the bucket against the tree.
#
#   tests/push_elsewhere.sh QUORVANE QUORVANE_FEED QUORVANE_VERIFY [EMULATOR...]
set -euo pipefail
quorvane=$1
feed=$2
verify=$3
shift 3
tests=$(dirname "$(realpath "$0")")
command -v radosgw >/dev/null || { echo "needs Ceph's gateway (Debian: radosgw ceph-mon ceph-osd)"; exit 1; }
work=$(mktemp -d)
trap 'stop_ceph "$work/ceph"; rm -rf "$work"' EXIT
# shellcheck source=ceph.sh
source "$tests/ceph.sh"
start_ceph "$work/ceph"
make_bucket feeds
cd "$work"
head -c 300000 /dev/urandom >app
"$@" "$quorvane" -o public app 1.0 >/dev/null
printf 'a fix' >>app
QUORVANE_PATCHES=1 "$@" "$quorvane" -o public app 1.1 >/dev/null
"$@" "$feed" push public s3://feeds/app >push.txt
grep -q "^pushed 3 files (.*), 1 markers and 1 manifests" push.txt || { echo "FAIL: the push: $(cat push.txt)"; exit 1; }
"$@" "$feed" push public s3://feeds/app >again.txt
grep -q "0 files .*3 files were there already" again.txt || { echo "FAIL: the push again: $(cat again.txt)"; exit 1; }
"$@" "$feed" pull -images 1 pulled s3://feeds/app >/dev/null
cmp pulled/1.1/windows-amd64.gz public/1.1/windows-amd64.gz
cmp pulled/windows-amd64.json public/windows-amd64.json
[ -d pulled/1.0/1.1 ] || { echo "FAIL: the marker was not pulled"; exit 1; }
"$@" "$verify" public s3://feeds/app
echo "pushed, pushed again, pulled and checked under ${*:-the native build}"
