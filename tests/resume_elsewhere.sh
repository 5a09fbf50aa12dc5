#!/usr/bin/env bash
# A download by another build (the Windows one, under Wine) killed half-way
# goes on where it stopped on the next run: nginx's log shows the range
# asked for, and the program installed is the new release.
#
#   tests/resume_elsewhere.sh QUORVANE QUORVANE_UPDATE PLATFORM [EMULATOR...]
set -euo pipefail
quorvane=$(realpath "$1") update=$(realpath "$2") platform=$3
shift 3
tests=$(dirname "$(realpath "$0")")
[ -x /usr/sbin/nginx ] || { echo "needs nginx (Debian: nginx)"; exit 0; }
work=$(mktemp -d)
trap 'stop_nginx "$work/http"; rm -rf "$work"' EXIT
# shellcheck source=nginx.sh
source "$tests/nginx.sh"
cd "$work"
head -c 600000 /dev/urandom >app
"$@" "$quorvane" -o public -platform "$platform" app 1.0 >/dev/null
cp app old
head -c 600000 /dev/urandom >app
"$@" "$quorvane" -o public -platform "$platform" app 1.1 >/dev/null
start_nginx "$work/http" "$work/public" "" "    access_log $work/access.log ranges;
    limit_rate 100k;"
mkdir installed
cp old installed/app
"$@" "$update" -platform "$platform" "$nginx_url" installed/app >/dev/null 2>&1 &
running=$!
part=""
for _ in $(seq 300); do
  part=$(find installed -name '*.part' | head -n 1)
  [ -n "$part" ] && [ "$(stat -c %s "$part")" -gt 200000 ] && break
  sleep 0.1
done
kill -9 "$running"
wait "$running" || true
[ -n "$part" ] || { echo "FAIL: no part file while the image was fetched"; exit 1; }
kept=$(stat -c %s "$part")
cmp -s installed/app old || { echo "FAIL: the killed run changed the program"; exit 1; }
"$@" "$update" -platform "$platform" "$nginx_url" installed/app | tr -d '\r'
cmp installed/app app || { echo "FAIL: the program installed is not 1.1"; exit 1; }
grep -q "^GET /1.1/$platform.gz HTTP/1.1 206 \"bytes=[0-9]*-\"" access.log ||
  { echo "FAIL: no range asked for: $(cat access.log)"; exit 1; }
[ -z "$(find installed -name '*.part')" ] || { echo "FAIL: a part file was left"; exit 1; }
echo "resumed under ${*:-the native build} after $kept bytes: $(grep ' 206 ' access.log)"
