#!/usr/bin/env bash
# Publishes a tree with another build (the Windows one under Wine) and has
# that build's quorvane-verify fetch it from nginx: over HTTP, over HTTPS
# trusting the test's own certificate authority (-cacert), and over HTTPS
# trusting another authority, which must refuse the server. (Wine's Schannel
# does not check a server against the system's authorities at all, so that
# case is left to the Linux builds' tests.)
#
#   tests/fetch_elsewhere.sh QUORVANE QUORVANE_VERIFY [EMULATOR...]
set -euo pipefail
quorvane=$1
verify=$2
shift 2
tests=$(dirname "$(realpath "$0")")
[ -x /usr/sbin/nginx ] || { echo "needs nginx (Debian: nginx)"; exit 0; }
work=$(mktemp -d)
trap 'stop_nginx "$work/http"; stop_nginx "$work/https"; rm -rf "$work"' EXIT
# shellcheck source=nginx.sh
source "$tests/nginx.sh"
cd "$work"
head -c 2000000 /dev/urandom >app
"$@" "$quorvane" -o public app 1.0 >/dev/null
"$@" "$quorvane" -o public app 1.1 >/dev/null
bash "$tests/make_test_ca.sh" ca
bash "$tests/make_test_ca.sh" other
start_nginx "$work/http" "$work/public"
http=$nginx_url
start_nginx "$work/https" "$work/public" "$work/ca"
# By name: Schannel matches a certificate's DNS names only, not its addresses.
https=${nginx_url/127.0.0.1/localhost}
"$@" "$verify" -timeout 10 public "$http"
"$@" "$verify" -timeout 10 -cacert ca/ca.pem public "$https"
if "$@" "$verify" -timeout 10 -cacert other/ca.pem public "$https" >untrusted.txt; then
  echo "FAIL: $https trusted with another certificate authority"
  exit 1
fi
grep -q "^$https/windows-amd64.json: " untrusted.txt ||
  { echo "FAIL: no problem reported for $https: $(cat untrusted.txt)"; exit 1; }
echo "fetched over HTTP and HTTPS under ${*:-the native build}; an unknown authority refused:"
head -n 1 untrusted.txt
