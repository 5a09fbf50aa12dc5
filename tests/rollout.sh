#!/usr/bin/env bash
# Phased rollouts end to end (the setting's refusals are expiry.sh's): the
# publisher's QUORVANE_ROLLOUT in the manifest's signature, a thousand fresh installations spread over the
# rollout as it says, an update that waits for its time, -now and critical
# updates that don't, quorvane-feed rollout halting, resuming, widening and
# ending a rollout, and the checker on the fields, on disk and over HTTP.
#
#   tests/rollout.sh BUILD_DIR
set -uo pipefail
bin=$(cd "$1" && pwd)
tests=$(cd "$(dirname "$0")" && pwd)
command -v minisign >/dev/null || { echo "needs minisign (Debian: minisign)"; exit 1; }
# shellcheck source=nginx.sh
source "$tests/nginx.sh"
work=$(mktemp -d)
trap 'stop_nginx "$work/nginx" 2>/dev/null; rm -rf "$work"' EXIT
# shellcheck source=checks.sh
. "$tests/checks.sh"
cd "$work"
minisign -G -W -p key.pub -s key >/dev/null
head -c 100000 /dev/urandom >app
cp app app-1.0
publish() { # DIR VERSION [ROLLOUT]
  QUORVANE_SIGNING_KEY=$work/key QUORVANE_ROLLOUT=${3:-} "$bin/quorvane" -o "$1" -platform linux-amd64 app "$2"
}
comment() { minisign -Vm "$1/linux-amd64.json" -p key.pub | sed -n 's/^Trusted comment: //p'; }
field() { sed -En "s/(^|.*	)$1:([0-9]*).*/\\2/p" <<<"$2"; }
client() { "$bin/quorvane-update" -pubkey key.pub -platform linux-amd64 "$@"; }
# A target of release 1.0 whose state puts it at PLACE (empty: a fresh state).
install_at() { # PLACE
  cp app-1.0 installed
  rm -f .installed.quorvane-state
  [ -z "$1" ] || printf 'timestamp: 0\nversion: 1.0\nrollout-place: %s\n' "$1" >.installed.quorvane-state
}
last_place=4294967295

echo "== a thousand fresh installations spread over the rollout"
publish feed 1.0 >/dev/null
printf 'the fix' >>app
publish feed 1.1 1000d >/dev/null || fail "publishing with QUORVANE_ROLLOUT"
c=$(comment feed)
published=$(field timestamp "$c")
span=$(field rollout "$c")
[ "$span" = 86400000 ] || fail "the signature's rollout: $c"
grep -q rollout 1.1/linux-amd64.gz.minisig 2>/dev/null && fail "an image's signature carries the rollout"
cp app-1.0 installed
mkdir states
seq 1000 | xargs -P 4 -I N "$bin/quorvane-update" -pubkey key.pub -platform linux-amd64 -installed 1.0 \
  -check -json -state states/N feed installed >times 2>&1
# Each installation's offset into the rollout, in quarters of it.
quarters=$(sed -n 's/.*"available_from": \([0-9]*\).*/\1/p' times |
  awk -v p="$published" -v s="$span" '$1 < p || $1 >= p + s { print "outside"; next } { print int(4 * ($1 - p) / s) }' |
  sort | uniq -c | awk '{ printf "%s:%s ", $2, $1 }')
echo "quarters (quarter:installations): $quarters"
# Each quarter holds 250 of 1000 expected, its standard deviation about 14:
# 60 either way is more than four of them.
for q in 0 1 2 3; do
  n=$(grep -o "\b$q:[0-9]*" <<<"$quarters" | cut -d: -f2)
  [ -n "$n" ] && [ "$n" -ge 190 ] && [ "$n" -le 310 ] || fail "quarter $q of the rollout holds ${n:-no} installations of 1000"
done
grep -q outside <<<"$quarters" && fail "a time outside the rollout"
[ "$(ls states | grep -vc lock)" = 1000 ] || fail "not every check kept its state"
grep -L '^rollout-place: [0-9]*$' states/* | grep -v lock | head -1 | grep -q . && fail "a state without its place"
again=$(client -installed 1.0 -check -json -state states/7 feed installed | sed -n 's/.*"available_from": \([0-9]*\).*/\1/p')
place=$(sed -n 's/^rollout-place: //p' states/7)
[ "$again" = $((published + span * place / 4294967296)) ] || fail "a kept place gave $again, not its own time"

echo "== an installation waits for its time, unless -now or critical"
install_at "$last_place"
client -installed 1.0 -check feed installed >out 2>&1
status=$?
[ "$status" = 0 ] || fail "-check of a release held back: exit status $status, not 0"
grep -q "^installed: 1.0 -> 1.1 available from [0-9-]* [0-9:]* UTC (a phased rollout)$" out || fail "the words: $(cat out)"
client -json feed installed >out 2>&1 || fail "an update held back failed: $(cat out)"
cmp -s installed app-1.0 || fail "an update held back changed the target"
grep -q '"updated": false, "available_from": [0-9]*,.*"notices": \["nothing was done"\]' out || fail "the JSON: $(cat out)"
client -installed 1.0 -check -state /dev/null/state feed installed >out 2>&1 ||
  fail "a check whose state can't be written: $(cat out)"
grep -q "available from" out && grep -q "place in the rollout could not be kept (.*): the next check draws it again" out ||
  fail "a check whose state can't be written: $(cat out)"
client -now feed installed >out 2>&1 || fail "-now: $(cat out)"
cmp -s installed app || fail "-now did not install the release"
install_at 0
client feed installed >out 2>&1 || fail "an installation whose time has come: $(cat out)"
cmp -s installed app || fail "the installation at the rollout's start did not take it"
grep -q "^rollout-place: 0$" .installed.quorvane-state || fail "the update lost the place: $(cat .installed.quorvane-state)"
# Without keys nothing signed holds a client back.
install_at "$last_place"
"$bin/quorvane-update" -platform linux-amd64 -check feed installed >/dev/null 2>&1
[ $? = 3 ] || fail "an unauthenticated feed's rollout held the client back"
cp -r feed critical
QUORVANE_SIGNING_KEY=$work/key QUORVANE_ROLLOUT=1000d QUORVANE_CRITICAL_BELOW=1.1 \
  "$bin/quorvane" -o critical -platform linux-amd64 app 1.2 >/dev/null || fail "a critical publish"
install_at "$last_place"
client -json critical installed >out 2>&1 || fail "a critical update: $(cat out)"
grep -q '"updated": true, "critical": true' out || fail "a critical update did not override the rollout: $(cat out)"
printf 'timestamp: 0\nversion: 1.1\nrollout-place: %s\n' "$last_place" >.installed.quorvane-state
client -check critical installed >out 2>&1 || fail "1.1 is below no critical-below: $(cat out)"
grep -q "available from" out || fail "1.1 is not held back by the rollout: $(cat out)"

echo "== quorvane-feed rollout halts, resumes, widens and ends it"
rollout() { QUORVANE_SIGNING_KEY=$work/key "$bin/quorvane-feed" rollout feed linux-amd64 "$@"; }
cp feed/linux-amd64.json.minisig before-halt.minisig
rollout halt >out 2>&1 || fail "halt: $(cat out)"
grep -q "^re-signed linux-amd64.json: no expiry; rollout halted since .* UTC$" out || fail "halt's words: $(cat out)"
c=$(comment feed)
halted=$(field halted "$c")
[ -n "$halted" ] && [ "$(field rollout "$c")" = "$span" ] && [ "$(field published "$c")" = "$published" ] ||
  fail "the halted signature: $c"
install_at 0
client -now -json feed installed >out 2>&1 || fail "a halted update failed: $(cat out)"
cmp -s installed app-1.0 || fail "a halted rollout let an installation through"
grep -q '"halted": true' out || fail "the JSON does not say halted: $(cat out)"
client -check feed installed >out 2>&1 || fail "a halted check failed: $(cat out)"
grep -q "^installed: 1.0 -> 1.1 halted: the publisher stopped its rollout at $(date -ud "@$halted" '+%F %T') UTC$" out ||
  fail "halted's words: $(cat out)"
# The manifest from before the halt, served again, is older than the one accepted.
cp feed/linux-amd64.json.minisig halted.minisig
cp before-halt.minisig feed/linux-amd64.json.minisig
client feed installed >out 2>&1 && fail "the manifest from before the halt was taken after it"
grep -q "before the newest manifest accepted" out || fail "the replay's refusal: $(cat out)"
cp halted.minisig feed/linux-amd64.json.minisig
cp app installed
printf 'timestamp: 0\nversion: 1.1\n' >.installed.quorvane-state
client feed installed >out 2>&1 || fail "an installation of the halted release: $(cat out)"
grep -q "^installed: up to date (1.1)$" out || fail "the release already taken is not up to date: $(cat out)"
rollout halt >/dev/null || fail "a second halt"
[ "$(field halted "$(comment feed)")" = "$halted" ] || fail "a second halt moved the halt's time"
QUORVANE_SIGNING_KEY=$work/key "$bin/quorvane-feed" resign feed >/dev/null || fail "resign of a halted feed"
grep -q "halted:$halted	hashed" <<<"$(comment feed)" || fail "resign lost the halt: $(comment feed)"
rollout resume >/dev/null || fail "resume"
c=$(comment feed)
[ -z "$(field halted "$c")" ] && [ "$(field rollout "$c")" = "$span" ] || fail "the resumed signature: $c"
install_at 0
client feed installed >/dev/null 2>&1 && cmp -s installed app || fail "resume: the rollout's start did not take it"
install_at "$last_place"
client -check feed installed 2>&1 | grep -q "available from" || fail "resume let the rollout's end through"
rollout halt >/dev/null
rollout 2s >out || fail "a new span: $(cat out)"
grep -q "rolled out from .* UTC to .* UTC$" out || fail "the span's words: $(cat out)"
c=$(comment feed)
[ -z "$(field halted "$c")" ] && [ "$(field rollout "$c")" = 2 ] || fail "the widened signature: $c"
while [ "$(date +%s)" -le $((published + 2)) ]; do sleep 0.2; done
install_at "$last_place"
client feed installed >out 2>&1 && cmp -s installed app || fail "past the new span, the rollout's end was held: $(cat out)"
rollout 1000d >/dev/null && rollout halt >/dev/null
rollout now >/dev/null || fail "now"
c=$(comment feed)
[ -z "$(field halted "$c")" ] && [ -z "$(field rollout "$c")" ] || fail "the signature after now: $c"
install_at "$last_place"
client feed installed >/dev/null 2>&1 && cmp -s installed app || fail "now: the rollout's end did not take it"
"$bin/quorvane-verify" -pubkey key.pub feed >out || fail "the tree after the rollouts: $(cat out)"
QUORVANE_SIGNING_KEY=$work/key "$bin/quorvane-feed" rollout feed windows-amd64 halt >out 2>&1 && fail "a platform with no manifest"
grep -q "feed/windows-amd64.json: no such manifest" out || fail "no manifest: $(cat out)"
for bad in "feed linux-amd64 soon" "feed ../x halt" "feed linux-amd64"; do
  # shellcheck disable=SC2086
  QUORVANE_SIGNING_KEY=$work/key "$bin/quorvane-feed" rollout $bad >out 2>&1
  [ $? = 2 ] || fail "rollout $bad: not a usage error: $(cat out)"
done

echo "== the checker and the client on fields that are not well-formed, on disk and over HTTP"
for bad in "rollout:3d" "halted:soon"; do
  rm -rf bad && cp -r feed bad
  at=$(($(date +%s) + 5))
  minisign -S -s key -m bad/linux-amd64.json -x bad/linux-amd64.json.minisig \
    -t "timestamp:$at	file:linux-amd64.json	published:$published	$bad	hashed" </dev/null >/dev/null 2>&1 ||
    fail "minisign could not sign"
  "$bin/quorvane-verify" -pubkey key.pub bad >out && fail "$bad: the checker took it"
  grep -q "bad/linux-amd64.json.minisig: the trusted comment's ${bad%%:*}: is no" out || fail "$bad: the checker's words: $(cat out)"
  install_at 0
  client bad installed >out 2>&1 && fail "$bad: the client took it"
  grep -q "the trusted comment's ${bad%%:*}: is no" out || fail "$bad: the client's words: $(cat out)"
done
mkdir -p nginx
start_nginx "$work/nginx" "$work/bad" || exit 1
"$bin/quorvane-verify" -pubkey key.pub bad "$nginx_url" >out && fail "over HTTP: the checker took it"
grep -q "the trusted comment's halted: is no time" out || fail "over HTTP: $(cat out)"
cp -r feed served
rollout 1000d >/dev/null
rm -rf bad && cp -r feed bad
"$bin/quorvane-verify" -pubkey key.pub bad "$nginx_url" >out || fail "over HTTP, a rollout's tree: $(cat out)"
install_at "$last_place"
client -check "$nginx_url" installed >out 2>&1 || fail "over HTTP, a rollout: $(cat out)"
grep -q "available from" out || fail "over HTTP, the rollout held nothing back: $(cat out)"

end_checks rollout
