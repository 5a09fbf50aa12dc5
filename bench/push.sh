#!/usr/bin/env bash
# Times quorvane-feed beside the AWS CLI's `aws s3 sync` and `s3cmd sync`
# (Debian's awscli and s3cmd), all three against one Ceph gateway started
# here (tests/ceph.sh), on one tree of ten releases of three platforms made
# from real binaries of this machine (20, 40 and 60 MB, each release a few
# changes from the last), signed, with patches from the two releases before:
#
#   first    a push of the whole tree into an empty bucket
#   one more a push of the tree with an eleventh release into a bucket that
#            holds the ten (each run into a bucket filled anew, untimed)
#   pull     what the next publish needs (quorvane-feed pull -images 2)
#            beside a whole `sync` down
#
# Runs take turns (quorvane-feed, aws, s3cmd, then again); it prints each
# run's wall seconds and peak memory (/usr/bin/time), then the medians and
# the ratios of quorvane-feed's median to each other's.
#
#   bench/push.sh [RUNS]    default 5
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
# Debian's own, whatever else PATH holds.
aws=/usr/bin/aws
s3cmd=/usr/bin/s3cmd
tools/install-packages.sh awscli s3cmd time radosgw ceph-mon ceph-osd minisign
./build.sh build >/dev/null
bin=$PWD/build
work=$(mktemp -d)
trap 'stop_ceph "$work/ceph"; rm -rf "$work"' EXIT
# shellcheck source=../tests/ceph.sh
source tests/ceph.sh
CEPH_MEMSTORE_BYTES=$((12 << 30)) start_ceph "$work/ceph"
minisign -G -W -p "$work/key.pub" -s "$work/key" >/dev/null
export QUORVANE_SIGNING_KEY=$work/key

# The tree is made once and kept in build-bench-push/ (ten and eleven
# releases): it takes minutes.
trees=$PWD/build-bench-push
if [ ! -f "$trees/done" ]; then
  echo "Making the tree: ten releases of three platforms"
  rm -rf "$trees"
  mkdir -p "$trees"
  declare -A sizes=([linux-amd64]=20000000 [linux-arm64]=40000000 [windows-amd64]=60000000)
  for p in "${!sizes[@]}"; do tools/sample-binary.sh "${sizes[$p]}" "$work/bin-$p"; done
  # Release N changes a few places of the last: a build's new version
  # string and the code around a fix.
  release() {
    local n=$1 p
    mkdir -p "$work/in"
    for p in "${!sizes[@]}"; do
      printf 'release 1.%s of %s\n' "$n" "$p" |
        dd of="$work/bin-$p" bs=1 seek=$((n * 7919 % ${sizes[$p]})) conv=notrunc 2>/dev/null
      head -c 4096 /dev/urandom |
        dd of="$work/bin-$p" bs=1 seek=$((n * 1000003 % (${sizes[$p]} - 4096))) conv=notrunc 2>/dev/null
      cp "$work/bin-$p" "$work/in/$p"
    done
    QUORVANE_PATCHES=2 "$bin/quorvane" -o "$work/tree" "$work/in" "1.$n" >/dev/null
  }
  for n in 0 1 2 3 4 5 6 7 8 9; do release "$n"; done
  cp -r "$work/tree" "$trees/ten"
  release 10
  cp -r "$work/tree" "$trees/eleven"
  cp "$work/key.pub" "$trees/key.pub"
  touch "$trees/done"
fi
echo "tree: $(du -sh "$trees/ten" | cut -f1) in $(find "$trees/ten" -type f | wc -l) files"

cat >"$work/s3cfg" <<CFG
[default]
access_key = $AWS_ACCESS_KEY_ID
secret_key = $AWS_SECRET_ACCESS_KEY
host_base = ${s3_endpoint#http://}
host_bucket = ${s3_endpoint#http://}
use_https = False
signature_v2 = False
CFG
n_bucket=0
fresh_bucket() {
  n_bucket=$((n_bucket + 1))
  bucket=bench-$n_bucket
  make_bucket "$bucket" >/dev/null
}
drop_bucket() {
  "$aws" --endpoint-url "$s3_endpoint" s3 rb --force "s3://$bucket" >/dev/null 2>&1 || true
}
# command TOOL push|pull DIR URL: the command, in `cmd`, that pushes DIR to
# URL, or brings URL into DIR ("pull": what a publish needs for
# quorvane-feed, everything for the syncs).
command_for() {
  local tool=$1 what=$2 dir=$3 url=$4
  case "$tool:$what" in
    quorvane-feed:push) cmd=("$bin/quorvane-feed" push "$dir" "$url") ;;
    quorvane-feed:pull) cmd=("$bin/quorvane-feed" pull -images 2 "$dir" "$url") ;;
    aws:push) cmd=("$aws" --endpoint-url "$s3_endpoint" s3 sync --only-show-errors "$dir" "$url") ;;
    aws:pull) cmd=("$aws" --endpoint-url "$s3_endpoint" s3 sync --only-show-errors "$url" "$dir") ;;
    s3cmd:push) cmd=("$s3cmd" -c "$work/s3cfg" -q sync "$dir/" "$url/") ;;
    s3cmd:pull) cmd=("$s3cmd" -c "$work/s3cfg" -q sync "$url/" "$dir/") ;;
  esac
}
# timed TOOL push|pull DIR URL: "wall-seconds peak-KiB"
timed() {
  local cmd
  command_for "$@"
  /usr/bin/time -f "%e %M" -o "$work/time" "${cmd[@]}" >/dev/null 2>"$work/err" ||
    { echo "failed: ${cmd[*]}: $(tail -n 3 "$work/err")" >&2; exit 1; }
  cat "$work/time"
}

tools=(quorvane-feed aws s3cmd)
declare -A results
for ((r = 1; r <= runs; r++)); do
  for t in "${tools[@]}"; do
    fresh_bucket
    results[first:$t]+="$(timed "$t" push "$trees/ten" "s3://$bucket/app") "
    results[more:$t]+="$(timed "$t" push "$trees/eleven" "s3://$bucket/app") "
    rm -rf "$work/down"
    results[pull:$t]+="$(timed "$t" pull "$work/down" "s3://$bucket/app") "
    drop_bucket
  done
  echo "run $r of $runs done"
done

median() { tr ' ' '\n' | grep . | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
printf '\n%-10s %-14s %12s %12s\n' case tool "wall (s)" "peak (MB)"
for c in first more pull; do
  for t in "${tools[@]}"; do
    read -ra pairs <<<"${results[$c:$t]}"
    walls=$(for ((i = 0; i < ${#pairs[@]}; i += 2)); do echo "${pairs[$i]}"; done | tr '\n' ' ')
    peaks=$(for ((i = 1; i < ${#pairs[@]}; i += 2)); do echo "${pairs[$i]}"; done | tr '\n' ' ')
    wall=$(median <<<"$walls")
    peak=$(median <<<"$peaks")
    printf '%-10s %-14s %12s %12s\n' "$c" "$t" "$wall" "$((peak / 1024))"
    eval "m_${c}_${t//-/_}=$wall"
  done
done
echo
for c in first more pull; do
  q=$(eval echo "\$m_${c}_quorvane_feed")
  for t in aws s3cmd; do
    o=$(eval echo "\$m_${c}_$t")
    printf '%-6s quorvane-feed / %-6s %s\n' "$c" "$t" "$(awk -v a="$q" -v b="$o" 'BEGIN {printf "%.2f", a / b}')"
  done
done
