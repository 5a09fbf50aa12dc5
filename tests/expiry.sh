#!/usr/bin/env bash
# Signed expiry end to end: the publisher's settings for the manifest's
# signature refused where they don't parse, QUORVANE_EXPIRES in it, the client taking a fresh feed and refusing a stale
# one, the checker reporting an expired or soon expiring signature, and
# quorvane-feed resign renewing a stale feed that clients then take again.
#
#   tests/expiry.sh BUILD_DIR
set -uo pipefail
bin=$(cd "$1" && pwd)
command -v minisign >/dev/null || { echo "needs minisign (Debian: minisign)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=checks.sh
. "$(dirname "$0")/checks.sh"
cd "$work"
minisign -G -W -p key.pub -s key >/dev/null
head -c 100000 /dev/urandom >app
publish() { # DIR VERSION [EXPIRES]
  QUORVANE_SIGNING_KEY=$work/key QUORVANE_EXPIRES=${3:-} "$bin/quorvane" -o "$1" -platform linux-amd64 app "$2"
}

echo "== the manifest's terms refused before anything is written"
for setting in "QUORVANE_EXPIRES 14 1y 0s 12h1d" "QUORVANE_ROLLOUT 3 0s 2x" "QUORVANE_CRITICAL_BELOW ../1.1"; do
  read -r name values <<<"$setting"
  for bad in $values; do
    env QUORVANE_SIGNING_KEY="$work/key" "$name=$bad" "$bin/quorvane" -o refused -platform linux-amd64 app 1.0 \
      >/dev/null 2>out && fail "$name=$bad taken"
    grep -q "invalid value \"$bad\" for $name" out || fail "$name=$bad: $(cat out)"
  done
  env "$name=1d" "$bin/quorvane" -o refused -platform linux-amd64 app 1.0 >/dev/null 2>out &&
    fail "$name taken without a key"
  grep -q "$name is set without QUORVANE_SIGNING_KEY" out || fail "$name without a key: $(cat out)"
done
[ -e refused ] && fail "a refused setting wrote into the output directory"

echo "== the expiry is signed"
before=$(date +%s)
publish fresh 1.0 1d12h >/dev/null || fail "publishing with QUORVANE_EXPIRES"
comment=$(minisign -Vm fresh/linux-amd64.json -p key.pub | sed -n 's/^Trusted comment: //p')
at=$(sed -n 's/.*timestamp:\([0-9]*\).*/\1/p' <<<"$comment")
expires=$(sed -n 's/.*expires:\([0-9]*\).*/\1/p' <<<"$comment")
[ -n "$at" ] && [ "$at" -ge "$before" ] || fail "the signature's time: $comment"
[ "$expires" = $((at + 129600)) ] || fail "the expiry is not 36 hours after the publish: $comment"
image=$(minisign -Vm fresh/1.0/linux-amd64.gz -p key.pub | sed -n 's/^Trusted comment: //p')
grep -q expires <<<"$image" && fail "an image's signature carries an expiry: $image"
publish plain 1.0 >/dev/null
grep -q expires plain/linux-amd64.json.minisig && fail "an expiry without QUORVANE_EXPIRES"

echo "== the client takes a fresh feed and refuses a stale one"
printf old >installed
"$bin/quorvane-update" -pubkey key.pub -platform linux-amd64 -installed 0.9 fresh installed >out 2>&1 ||
  fail "a fresh feed refused: $(cat out)"
cmp -s installed app || fail "the fresh feed's release was not installed"
publish stale 1.0 1s >/dev/null
sleep 2
printf old >installed
"$bin/quorvane-update" -pubkey key.pub -platform linux-amd64 -installed 0.9 -json stale installed >out 2>&1
status=$?
[ "$status" = 1 ] || fail "a stale feed: exit status $status, not 1 (refused)"
grep -q '"kind": "refused", "reason": "stale"' out || fail "the JSON does not say stale: $(cat out)"
grep -q 'the feed is stale: its signature expired at [0-9-]* [0-9:]* UTC (' out || fail "the words: $(cat out)"
[ "$(cat installed)" = old ] || fail "a stale feed changed the target"
"$bin/quorvane-update" -platform linux-amd64 -installed 0.9 -check stale installed >out 2>&1
[ $? = 3 ] || fail "without keys, an expiry no signature vouches for held the client back: $(cat out)"

echo "== the checker"
"$bin/quorvane-verify" -pubkey key.pub fresh >out || fail "a fresh feed: $(cat out)"
"$bin/quorvane-verify" -pubkey key.pub -expires-within 2d fresh >out
status=$?
[ "$status" = 3 ] || fail "expiring within 2d: exit status $status, not 3: $(cat out)"
grep -q "linux-amd64.json.minisig: expires at .* UTC, within 2d: renew it" out || fail "expiring: $(cat out)"
"$bin/quorvane-verify" -pubkey key.pub -expires-within 1d fresh >/dev/null || fail "expiring after 1d reported"
"$bin/quorvane-verify" -pubkey key.pub stale >out
status=$?
[ "$status" = 1 ] || fail "an expired feed: exit status $status, not 1"
grep -q "linux-amd64.json.minisig: expired at .* UTC: clients refuse the feed as stale" out ||
  fail "expired: $(cat out)"
"$bin/quorvane-verify" -expires-within 10 fresh >out 2>&1 && fail "-expires-within 10 taken"

echo "== resign renews the manifests' signatures, and nothing else"
publish renew 1.0 1s >/dev/null
cp app app-1.0
printf 'a fix' >>app
QUORVANE_PATCHES=1 publish renew 1.1 1s >/dev/null
minisign -G -W -p other.pub -s other >/dev/null
cp -r renew before
sleep 2
QUORVANE_SIGNING_KEY=$work/other "$bin/quorvane-feed" resign renew >out 2>&1 && fail "another key re-signed the feed"
grep -q "by this key: nothing was signed" out || fail "another key's refusal: $(cat out)"
env -u QUORVANE_SIGNING_KEY "$bin/quorvane-feed" resign renew >out 2>&1 && fail "resigned without a key"
QUORVANE_SIGNING_KEY=$work/key "$bin/quorvane-feed" resign -expires 1x renew >out 2>&1 && fail "-expires 1x taken"
diff -r before renew >/dev/null || fail "a refused resign changed the tree"
old_at=$(minisign -Vm renew/linux-amd64.json -p key.pub | sed -n 's/.*timestamp:\([0-9]*\).*/\1/p')
QUORVANE_SIGNING_KEY=$work/key "$bin/quorvane-feed" resign -expires 1h renew >out 2>&1 || fail "resign: $(cat out)"
grep -q "^re-signed linux-amd64.json: expires at .* UTC" out || fail "resign's words: $(cat out)"
diff -r -x linux-amd64.json.minisig before renew >/dev/null || fail "resign changed more than the manifest's signature"
comment=$(minisign -Vm renew/linux-amd64.json -p key.pub | sed -n 's/^Trusted comment: //p')
at=$(sed -n 's/.*timestamp:\([0-9]*\).*/\1/p' <<<"$comment")
grep -q "expires:$((at + 3600))	published:$old_at	hashed\$" <<<"$comment" || fail "the new trusted comment: $comment"
[ "$at" -gt "$old_at" ] || fail "the new signature is not later: $comment"
cp app-1.0 installed
"$bin/quorvane-update" -pubkey key.pub -platform linux-amd64 -installed 1.0 -json renew installed >out 2>&1 ||
  fail "the re-signed feed refused: $(cat out)"
grep -q '"by": "patch"' out || fail "the patch did not match the re-signed manifest: $(cat out)"
cmp -s installed app || fail "the re-signed feed's release was not installed"
"$bin/quorvane-verify" -pubkey key.pub renew >out || fail "the re-signed tree: $(cat out)"
QUORVANE_SIGNING_KEY=$work/key "$bin/quorvane-feed" resign renew >/dev/null || fail "resign keeping the span"
comment=$(minisign -Vm renew/linux-amd64.json -p key.pub | sed -n 's/^Trusted comment: //p')
at=$(sed -n 's/.*timestamp:\([0-9]*\).*/\1/p' <<<"$comment")
grep -q "expires:$((at + 3600))	published:$old_at	hashed\$" <<<"$comment" || fail "the span kept: $comment"
# A manifest signed again with another publish time than its files'.
cp -r renew wrong
minisign -S -s key -m wrong/linux-amd64.json -x wrong/linux-amd64.json.minisig \
  -t "timestamp:$((at + 1))	file:linux-amd64.json	published:$((old_at + 1))	hashed" </dev/null >/dev/null 2>&1 ||
  fail "minisign could not sign"
"$bin/quorvane-verify" -pubkey key.pub wrong >out && fail "a publish time unlike the files' was taken"
grep -q "wrong/1.1/linux-amd64.gz: signed at $old_at, not at $((old_at + 1)), when .* says its release was published" out ||
  fail "the checker's words: $(cat out)"
grep -q "wrong/1.0/1.1/linux-amd64.bsdiff: signed at $old_at" out || fail "the patch not reported: $(cat out)"
cp app-1.0 installed
"$bin/quorvane-update" -pubkey key.pub -platform linux-amd64 -installed 1.0 wrong installed >out 2>&1 &&
  fail "the client took files signed at another publish time"
echo '{}' >>renew/linux-amd64.json
QUORVANE_SIGNING_KEY=$work/key "$bin/quorvane-feed" resign renew >out 2>&1 && fail "a tampered manifest was re-signed"

echo "== a resign killed at any point leaves each manifest beside a signature of it"
publish killed 1.0 1h >/dev/null
for _ in $(seq 12); do
  QUORVANE_SIGNING_KEY=$work/key "$bin/quorvane-feed" resign killed >/dev/null 2>&1 &
  pid=$!
  sleep "0.0$((RANDOM % 6))"
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  minisign -q -Vm killed/linux-amd64.json -p key.pub >/dev/null 2>&1 || fail "a killed resign left a manifest unsigned"
done
QUORVANE_SIGNING_KEY=$work/key "$bin/quorvane-feed" resign killed >/dev/null || fail "resign after the kills"
publish killed 1.2 1h >/dev/null || fail "the publish after the kills"
ls -A killed | grep -q '^\.quorvane-.*\.tmp$' && fail "a temporary outlived the next publish"

echo "== critical updates"
QUORVANE_SIGNING_KEY=$work/key QUORVANE_CRITICAL_BELOW=$'1\t2' "$bin/quorvane" -o refused -platform linux-amd64 app 1.0 \
  >/dev/null 2>out && fail "a critical-below holding a tab taken"
grep -q "for QUORVANE_CRITICAL_BELOW: a release's name" out || fail "the bad version's refusal: $(cat out)"
QUORVANE_CRITICAL_BELOW=1.1 "$bin/quorvane" -o refused -platform linux-amd64 app 1.0 >/dev/null 2>out &&
  fail "QUORVANE_CRITICAL_BELOW taken without a key"
publish critical 1.0 >/dev/null
QUORVANE_CRITICAL_BELOW=1.1 publish critical 1.1 >/dev/null
grep -q "critical-below:1.1	hashed" <(minisign -Vm critical/linux-amd64.json -p key.pub) ||
  fail "the manifest's signature names no critical-below"
for c in "1.0:1" "1.1~rc1:1" "1.1:0"; do
  v=${c%:*} want=${c#*:}
  "$bin/quorvane-update" -pubkey key.pub -platform linux-amd64 -installed "$v" -check -json critical installed >out 2>&1
  [ "$(grep -c '"critical": true' out)" = "$want" ] || fail "installed $v: critical is not $want: $(cat out)"
done
"$bin/quorvane-update" -platform linux-amd64 -installed 1.0 -check -json critical installed >out 2>&1
grep -q '"critical"' out && fail "an unauthenticated feed made an update critical: $(cat out)"
"$bin/quorvane-update" -pubkey key.pub -platform linux-amd64 -installed 1.0 -check critical installed >out 2>&1
grep -q "(critical: the installed release must take it)" out || fail "the line does not say critical: $(cat out)"
QUORVANE_SIGNING_KEY=$work/key "$bin/quorvane-feed" resign critical >/dev/null || fail "resign of a critical release"
grep -q "critical-below:1.1	hashed" <(minisign -Vm critical/linux-amd64.json -p key.pub) || fail "resign dropped critical-below"

end_checks "expiry"
