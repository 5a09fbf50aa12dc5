#!/usr/bin/env bash
# quorvane-feed against a real S3 service: Debian's Ceph gateway on a
# one-node cluster of the test's own (tests/ceph.sh). Releases are published
# from a fresh pull, pushed, and a client updates through the bucket's
# anonymous endpoint; the order of a push, its refusals, races and kills,
# pull's checks, the headers per kind of file, 403 against 404, HTTPS.
#
#   tests/object_store.sh BUILD_DIR
set -uo pipefail
bin=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
command -v radosgw >/dev/null || { echo "needs Ceph's gateway (Debian: radosgw ceph-mon ceph-osd)"; exit 1; }
command -v minisign >/dev/null || { echo "needs minisign (Debian: minisign)"; exit 1; }
. "$here/ceph.sh"
work=$(mktemp -d)
trap 'stop_ceph "$work/ceph"; [ -n "${reader:-}" ] && kill "$reader" 2>/dev/null; rm -rf "$work"' EXIT
# shellcheck source=checks.sh
. "$here/checks.sh"
start_ceph "$work/ceph" || exit 1
make_bucket feeds policy+list || exit 1
minisign -G -W -p "$work/key.pub" -s "$work/key" >/dev/null
export QUORVANE_SIGNING_KEY=$work/key
feed=s3://feeds/app
url=$s3_endpoint/feeds/app

# A release of the application: a few MiB of its own bytes, so that a patch
# is far smaller than an image and a push takes long enough to race.
make_app() {
  head -c 4000000 /dev/zero | tr '\0' 'a' >"$work/app"
  printf 'release %s\n' "$1" >>"$work/app"
  head -c 200000 "/dev/urandom" >>"$work/app"
  cp "$work/app" "$work/app-$1"
}

# publish DIR VERSION: a fresh pull into DIR, a publish with patches, a push.
publish() {
  local dir=$1 version=$2
  rm -rf "$dir"
  "$bin/quorvane-feed" pull -pubkey "$work/key.pub" -images 2 "$dir" "$feed" >"$work/pull.log" 2>&1 ||
    { fail "pull before $version: $(cat "$work/pull.log")"; return 1; }
  make_app "$version"
  QUORVANE_PATCHES=2 "$bin/quorvane" -o "$dir" -platform linux-amd64 "$work/app" "$version" \
    >/dev/null || { fail "publishing $version"; return 1; }
  "$bin/quorvane-feed" push -pubkey "$work/key.pub" "$dir" "$feed" >"$work/push.log" 2>&1 ||
    { fail "pushing $version: $(cat "$work/push.log")"; return 1; }
}

keys() {
  s3 GET "/feeds?list-type=2&prefix=app%2F" | sed 's/<Key>/\n<Key>/g' | sed -n 's/^<Key>app\/\([^<]*\)<.*/\1/p'
}

# A reader that polls the bucket as a client does while pushes run: every
# manifest it reads names an image that is there, and its signature matches
# the manifest, or else one of three more reads of both a second apart does
# (a push stood between the two reads, or the next push's), as the client
# reads them.
poll() {
  local d=$work/poll n=0 tries
  mkdir -p "$d"
  while :; do
    for tries in 1 2 3 4; do
      [ "$tries" = 1 ] || sleep 1
      curl -sf "$url/linux-amd64.json" -o "$d/m.json" &&
        curl -sf "$url/linux-amd64.json.minisig" -o "$d/m.json.minisig" || continue 2
      minisign -q -Vm "$d/m.json" -p "$work/key.pub" -x "$d/m.json.minisig" >/dev/null 2>&1 && break
      [ "$tries" = 4 ] && echo "a signature that matches the manifest in none of four reads" >>"$work/poll.problems"
    done
    v=$(sed -n 's/.*"Version": "\([^"]*\)".*/\1/p' "$d/m.json")
    for f in "$v/linux-amd64.gz" "$v/linux-amd64.gz.minisig"; do
      [ "$(curl -s -o /dev/null -w '%{http_code}' "$url/$f")" = 200 ] ||
        echo "the manifest of $v names $f, which is not there" >>"$work/poll.problems"
    done
    n=$((n + 1))
    # Renamed into place: the reader is killed at any moment, and a count
    # it was halfway through writing would read as none.
    echo "$n" >"$work/poll.count.new" && mv "$work/poll.count.new" "$work/poll.count"
  done
}

echo "== three releases, each published from a fresh pull"
make_app 1.0
QUORVANE_PATCHES=2 "$bin/quorvane" -o "$work/first" -platform linux-amd64 "$work/app" 1.0 >/dev/null
"$bin/quorvane-feed" push "$work/first" "$feed" >/dev/null || fail "the first push"
poll &
reader=$!
for v in 1.1 1.2 1.3; do publish "$work/tree-$v" "$v"; done
kill "$reader" 2>/dev/null
wait "$reader" 2>/dev/null
reader=
[ -s "$work/poll.problems" ] && fail "the reader saw: $(sort -u "$work/poll.problems")"
[ "$(cat "$work/poll.count" 2>/dev/null || echo 0)" -gt 3 ] || fail "the reader read too little to tell"
for m in 1.0/1.1/ 1.0/1.2/ 1.1/1.2/ 1.0/1.3/ 1.1/1.3/ 1.2/1.3/ 1.2/1.3/linux-amd64.bsdiff 1.1/1.3/linux-amd64.bsdiff.minisig; do
  keys | grep -qxF "$m" || fail "no key $m in the bucket"
done
[ -z "$(ls -A "$work/tree-1.3/1.0" | grep -v '^1\.[123]$')" ] || fail "pull brought an image of 1.0 with -images 2"
[ -f "$work/tree-1.3/1.1/linux-amd64.gz" ] && [ -f "$work/tree-1.3/1.2/linux-amd64.gz" ] ||
  fail "pull did not bring the two newest images"
cp "$work/app-1.2" "$work/installed"
"$bin/quorvane-update" -pubkey "$work/key.pub" -installed 1.2 -json "$url" "$work/installed" >"$work/update.json" ||
  fail "the client's update through the bucket: $(cat "$work/update.json")"
grep -q '"by": "patch"' "$work/update.json" || fail "the client did not update by patch: $(cat "$work/update.json")"
cmp -s "$work/installed" "$work/app" || fail "the updated binary is not 1.3"

echo "== headers per kind of file"
for f in linux-amd64.json:no-cache:application/json linux-amd64.json.minisig:no-cache:text/plain \
  1.3/linux-amd64.gz:immutable:application/gzip 1.3/linux-amd64.gz.minisig:immutable:text/plain \
  1.2/1.3/linux-amd64.bsdiff:immutable:application/octet-stream 1.2/1.3/:immutable:; do
  IFS=: read -r key cache type <<<"$f"
  head=$(curl -sI "$url/$key" | tr -d '\r')
  grep -qi "^cache-control: .*$cache" <<<"$head" || fail "$key: no Cache-Control with $cache"
  [ -z "$type" ] || grep -qi "^content-type: $type" <<<"$head" || fail "$key: not served as $type"
  grep -qi '^content-encoding' <<<"$head" && fail "$key: served with a Content-Encoding"
done

echo "== refusals: a changed image, an older manifest, an unsigned tree over a signed bucket"
# 1.3 published again, with other bytes and a signature of its own.
cp -r "$work/tree-1.2" "$work/changed"
tr 'a' 'b' <"$work/app-1.3" >"$work/app-1.3b"
"$bin/quorvane" -o "$work/changed" -platform linux-amd64 "$work/app-1.3b" 1.3 >/dev/null
"$bin/quorvane-feed" push "$work/changed" "$feed" >"$work/out" 2>&1 && fail "a changed image was pushed"
for f in 1.3/linux-amd64.gz 1.3/linux-amd64.gz.minisig; do
  grep -q "$f holds other bytes" "$work/out" || fail "the refusal does not name $f: $(cat "$work/out")"
done
# With keys, a file changed here but not its signature is refused as that.
cp -r "$work/tree-1.3" "$work/changed-here"
printf x | dd of="$work/changed-here/1.3/linux-amd64.gz" bs=1 seek=100 conv=notrunc 2>/dev/null
"$bin/quorvane-feed" push -pubkey "$work/key.pub" "$work/changed-here" "$feed" >"$work/out" 2>&1 &&
  fail "an image that its signature does not sign was pushed"
grep -q "changed-here/1.3/linux-amd64.gz: .*signature" "$work/out" || fail "the bad signature's refusal: $(cat "$work/out")"
"$bin/quorvane-feed" push "$work/tree-1.2" "$feed" >"$work/out" 2>&1 && fail "the manifest of 1.2 was pushed over 1.3's"
grep -q "names 1.3, later than 1.2" "$work/out" || fail "the downgrade's refusal: $(cat "$work/out")"
curl -s "$url/linux-amd64.json" | grep -q '"Version": "1.3"' || fail "the refused pushes changed the manifest"
"$bin/quorvane-feed" push -allow-downgrade "$work/tree-1.2" "$feed" >/dev/null 2>&1 || fail "-allow-downgrade did not push 1.2"
curl -s "$url/linux-amd64.json" | grep -q '"Version": "1.2"' || fail "-allow-downgrade left another manifest"
"$bin/quorvane-feed" push "$work/tree-1.3" "$feed" >/dev/null 2>&1 || fail "1.3 pushed again over 1.2"
make_app 9.0
env -u QUORVANE_SIGNING_KEY "$bin/quorvane" -o "$work/unsigned" -platform linux-amd64 "$work/app" 9.0 >/dev/null
"$bin/quorvane-feed" push "$work/unsigned" "$feed" >"$work/out" 2>&1 && fail "an unsigned tree was pushed over a signed bucket"
grep -q "holds signatures" "$work/out" || fail "the unsigned tree's refusal: $(cat "$work/out")"
# Unsigned, a file of the same size with one byte other: the listing's ETag
# tells it, the stored SHA-256 proves it.
make_bucket plain || exit 1
"$bin/quorvane-feed" push "$work/unsigned" s3://plain/app >/dev/null || fail "the unsigned tree's push"
printf x | dd of="$work/unsigned/9.0/linux-amd64.gz" bs=1 seek=100 conv=notrunc 2>/dev/null
"$bin/quorvane-feed" push "$work/unsigned" s3://plain/app >"$work/out" 2>&1 && fail "a changed unsigned image was pushed"
grep -q "9.0/linux-amd64.gz holds other bytes" "$work/out" || fail "the unsigned refusal: $(cat "$work/out")"

rm -rf "$work/orphan"
cp -r "$work/tree-1.3" "$work/orphan"
make_app 1.9
"$bin/quorvane" -o "$work/orphan" -platform linux-amd64 "$work/app" 1.9 >/dev/null
rm "$work/orphan/1.9/linux-amd64.gz"
"$bin/quorvane-feed" push "$work/orphan" "$feed" >"$work/out" 2>&1 && fail "a manifest naming a missing image was pushed"
grep -q "names 1.9/linux-amd64.gz, which is neither in the tree nor in the bucket" "$work/out" ||
  fail "the missing image's refusal: $(cat "$work/out")"
keys | grep -q '^1\.9' && fail "the refused push stored something"

echo "== dry run"
cp -r "$work/tree-1.3" "$work/tree-1.4"
make_app 1.4
QUORVANE_PATCHES=1 "$bin/quorvane" -o "$work/tree-1.4" -platform linux-amd64 "$work/app" 1.4 >/dev/null
"$bin/quorvane-feed" push -dry-run "$work/tree-1.4" "$feed" >"$work/out" 2>&1 || fail "the dry run: $(cat "$work/out")"
sed -n 's/^would push \([^ ]*\).*/\1/p' "$work/out" >"$work/order"
expected="1.3/1.4/linux-amd64.bsdiff 1.4/linux-amd64.gz 1.3/1.4/linux-amd64.bsdiff.minisig 1.4/linux-amd64.gz.minisig"
expected="$expected 1.0/1.4/ 1.1/1.4/ 1.2/1.4/ 1.3/1.4/ linux-amd64.json.minisig linux-amd64.json"
[ "$(tr '\n' ' ' <"$work/order")" = "$expected " ] || fail "the dry run's order: $(tr '\n' ' ' <"$work/order")"
keys | grep -q '^1\.4' && fail "the dry run stored something"

echo "== a push killed at random points, then run again"
for _ in 1 2 3 4 5 6; do
  "$bin/quorvane-feed" push -jobs 1 "$work/tree-1.4" "$feed" >/dev/null 2>&1 &
  pid=$!
  sleep "0.0$((RANDOM % 10))"
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
done
"$bin/quorvane-feed" push "$work/tree-1.4" "$feed" >"$work/out" 2>&1 || fail "the push after the kills: $(cat "$work/out")"
"$bin/quorvane-verify" -pubkey "$work/key.pub" "$work/tree-1.4" "$url" >"$work/out" 2>&1 ||
  fail "the bucket after the kills: $(cat "$work/out")"

echo "== two pushes at once"
# The slow one (a 100 MB image, one part at a time) reads the bucket first;
# the quick one starts once the slow one's upload is under way, and is done
# before the slow one reaches its manifest, which then finds the manifest
# changed since it read it.
for v in 1.5 1.6; do
  cp -r "$work/tree-1.4" "$work/race-$v"
  make_app "$v"
  [ "$v" = 1.6 ] && head -c 100000000 /dev/urandom >>"$work/app"
  "$bin/quorvane" -o "$work/race-$v" -platform linux-amd64 "$work/app" "$v" >/dev/null
done
"$bin/quorvane-feed" push -jobs 1 "$work/race-1.6" "$feed" >"$work/race-1.6.log" 2>&1 &
slow=$!
for _ in $(seq 200); do
  s3 GET "/feeds?uploads=" | grep -q "<UploadId>" && break
  sleep 0.05
done
"$bin/quorvane-feed" push "$work/race-1.5" "$feed" >"$work/race-1.5.log" 2>&1 || fail "the quick push: $(cat "$work/race-1.5.log")"
wait "$slow" && fail "the slow push won over a manifest changed since it read it"
grep -q "another push changed s3://feeds/app/linux-amd64.json.minisig since this one read the bucket" "$work/race-1.6.log" ||
  fail "the loser does not say so: $(cat "$work/race-1.6.log")"
"$bin/quorvane-verify" -pubkey "$work/key.pub" -images current "$work/race-1.5" "$url" >"$work/out" 2>&1 ||
  fail "the bucket after the race is not the winner's tree: $(cat "$work/out")"

echo "== the cron job: pull without images, resign, push"
rm -rf "$work/cron"
"$bin/quorvane-feed" pull -pubkey "$work/key.pub" "$work/cron" "$feed" >/dev/null 2>&1 || fail "the cron job's pull"
"$bin/quorvane-feed" resign -expires 1h "$work/cron" >"$work/out" 2>&1 || fail "the cron job's resign: $(cat "$work/out")"
"$bin/quorvane-feed" push -pubkey "$work/key.pub" "$work/cron" "$feed" >"$work/out" 2>&1 ||
  fail "the cron job's push: $(cat "$work/out")"
grep -q "^pushed 0 files (0 bytes), 0 markers and 1 manifests" "$work/out" || fail "the cron job pushed more: $(cat "$work/out")"
curl -s "$url/linux-amd64.json.minisig" | grep -q "published:" || fail "the bucket's signature was not renewed"
cp "$work/app-1.2" "$work/installed"
"$bin/quorvane-update" -pubkey "$work/key.pub" -installed 1.2 "$url" "$work/installed" >"$work/out" 2>&1 ||
  fail "the client through the renewed bucket: $(cat "$work/out")"

echo "== pull -pubkey refuses a tampered object"
# The newest release's image: 1.6 is there whichever push won.
winner=1.6
make_app tampered
gzip -c "$work/app" >"$work/tampered.gz"
s3 PUT "/feeds/app/$winner/linux-amd64.gz" -T "$work/tampered.gz" | tail -n 1 | grep -qx 200 ||
  fail "could not tamper with the image"
rm -rf "$work/pulled"
"$bin/quorvane-feed" pull -pubkey "$work/key.pub" -images 1 "$work/pulled" "$feed" >"$work/out" 2>&1 &&
  fail "a tampered image was pulled"
grep -q "$winner/linux-amd64.gz" "$work/out" || fail "the refusal does not name the image: $(cat "$work/out")"
[ -e "$work/pulled/$winner/linux-amd64.gz" ] && fail "the tampered image was written"
ls -A "$work/pulled/$winner" | grep -q '^\.quorvane' && fail "pull left a temporary"

echo "== an image over 64 MiB goes up in parts of 16 MiB"
make_bucket large || exit 1
head -c 150000000 /dev/urandom >"$work/large-app"
"$bin/quorvane" -o "$work/large" -platform linux-amd64 "$work/large-app" 2.0 >/dev/null
# On a terminal, with a progress line; elsewhere, none.
script -qec "'$bin/quorvane-feed' push -jobs 1 '$work/large' s3://large/app" /dev/null >"$work/out" 2>&1 ||
  fail "the push in parts: $(cat "$work/out")"
grep -q "quorvane-feed: pushing [0-9]* of [0-9]* MiB" "$work/out" || fail "no progress line on a terminal: $(cat "$work/out")"
# Each line as the terminal shows it: what stands after its last carriage return.
tr '\r' '\n' <"$work/out" | grep -q "^pushed 2.0/linux-amd64.gz (" ||
  fail "the push's lines are not above its progress line: $(cat -v "$work/out")"
grep -q "pushing" "$work/push.log" && fail "a progress line where no terminal is"
head=$(s3 HEAD /large/app/2.0/linux-amd64.gz -I | tr -d '\r')
grep -qi "^etag: \"[0-9a-f]*-9\"" <<<"$head" || fail "the image did not go up in nine parts: $head"
grep -qi "^x-amz-meta-sha256: $(sha256sum <"$work/large/2.0/linux-amd64.gz" | cut -c1-64)" <<<"$head" ||
  fail "the image in parts lost its SHA-256: $head"
"$bin/quorvane-feed" push "$work/large" s3://large/app >"$work/out" 2>&1 || fail "the push in parts again: $(cat "$work/out")"
grep -q "2 files were there already" "$work/out" || fail "the image in parts was not found there: $(cat "$work/out")"
"$bin/quorvane-verify" "$work/large" s3://large/app >"$work/out" 2>&1 || fail "the bucket in parts: $(cat "$work/out")"
rm -rf "$work/pulled"
"$bin/quorvane-feed" pull -images 1 "$work/pulled" s3://large/app >/dev/null 2>&1 || fail "the pull of the image in parts"
cmp -s "$work/pulled/2.0/linux-amd64.gz" "$work/large/2.0/linux-amd64.gz" || fail "the image pulled back from parts"
rm -rf "$work/large" "$work/large-app" "$work/pulled"

echo "== 403 against 404"
make_bucket getonly policy || exit 1
[ "$(curl -s -o /dev/null -w '%{http_code}' "$s3_endpoint/getonly/missing.json")" = 403 ] ||
  fail "a bucket without ListBucket did not answer 403 for a missing file"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$s3_endpoint/feeds/app/missing.json")" = 404 ] ||
  fail "a bucket with ListBucket did not answer 404 for a missing file"

echo "== HTTPS with -cacert"
"$here/make_test_ca.sh" "$work/ca"
saved=("$AWS_ACCESS_KEY_ID" "$AWS_SECRET_ACCESS_KEY")
start_ceph "$work/cephs" "$work/ca" || exit 1
make_bucket secure || exit 1
"$bin/quorvane-feed" push -cacert "$work/ca/ca.pem" "$work/first" s3://secure/app >"$work/out" 2>&1 ||
  fail "a push over HTTPS: $(cat "$work/out")"
"$bin/quorvane-feed" push "$work/first" s3://secure/app >"$work/out" 2>&1 &&
  fail "a push over HTTPS trusted an authority that the system does not know"
rm -rf "$work/pulled"
"$bin/quorvane-feed" pull -cacert "$work/ca/ca.pem" -images 1 "$work/pulled" s3://secure/app >"$work/out" 2>&1 ||
  fail "a pull over HTTPS: $(cat "$work/out")"
cmp -s "$work/pulled/1.0/linux-amd64.gz" "$work/first/1.0/linux-amd64.gz" || fail "the image pulled over HTTPS"

echo "== quorvane-verify on s3://"
"$bin/quorvane-verify" -cacert "$work/ca/ca.pem" -pubkey "$work/key.pub" "$work/first" s3://secure/app >"$work/out" 2>&1 ||
  fail "the bucket pushed from the tree is not whole: $(cat "$work/out")"
# The same size, other bytes, stored without the push's metadata and headers.
head -c "$(stat -c %s "$work/first/1.0/linux-amd64.gz")" /dev/urandom >"$work/other"
s3 PUT /secure/app/1.0/linux-amd64.gz -T "$work/other" | tail -n 1 | grep -qx 200 || fail "could not change the image"
s3 PUT /secure/app/extra.txt -T "$work/other" | tail -n 1 | grep -qx 200 || fail "could not add a key"
"$bin/quorvane-verify" -cacert "$work/ca/ca.pem" "$work/first" s3://secure/app >"$work/out" 2>&1 &&
  fail "quorvane-verify took a changed bucket"
for problem in "1.0/linux-amd64.gz: holds other bytes" "1.0/linux-amd64.gz: is served as binary/octet-stream" \
  "1.0/linux-amd64.gz: is served with Cache-Control" "extra.txt: is in the bucket, but not in"; do
  grep -qF "s3://secure/app/$problem" "$work/out" || fail "quorvane-verify does not report $problem: $(cat "$work/out")"
done
stop_ceph "$work/cephs"
grep -rq "${saved[1]}" "$work"/*.log "$work/out" && fail "a secret was printed"

end_checks "object store"
