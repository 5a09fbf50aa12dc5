#!/usr/bin/env bash
# Checks a Linux release archive: it holds the executables, the README, the
# licence, the man pages and the update library's archive and header, and
# the executables publish, check and update to a release
# in an empty root (a chroot holding nothing but the executable and the files it
# publishes), so it needs nothing of the machine it runs on; the checker also
# fetches the tree from nginx over HTTP and HTTPS (trusting the test's own
# certificate authority given with -cacert, and no other: an empty root has
# none). Another architecture's executable runs there under EMULATOR (a
# static qemu-user). Needs root for the chroot; otherwise it checks the
# contents and says so.
#
#   tests/static_release.sh ARCHIVE [EMULATOR]
set -euo pipefail
archive=$(realpath "$1")
emulator=${2:-}
tests=$(dirname "$(realpath "$0")")
work=$(mktemp -d)
trap 'stop_nginx "$work/http"; stop_nginx "$work/https"; rm -rf "$work"' EXIT
# shellcheck source=nginx.sh
source "$tests/nginx.sh"
tar -C "$work" -xzf "$archive"
dir=$(find "$work" -mindepth 1 -maxdepth 1 -type d)
for f in quorvane quorvane-verify quorvane-update quorvane-feed README.md LICENSE quorvane.1 \
  quorvane-verify.1 quorvane-update.1 quorvane-feed.1 libquorvane-update.a quorvane_update.h \
  doc/signing.md doc/updating.md; do
  [ -f "$dir/$f" ] || { echo "FAIL: $f missing from $archive"; exit 1; }
done
ar t "$dir/libquorvane-update.a" | grep -q quorvane_update.cc ||
  { echo "FAIL: libquorvane-update.a holds no update library"; exit 1; }
for exe in quorvane quorvane-verify quorvane-update quorvane-feed; do
  file "$dir/$exe" | grep -q 'statically linked' ||
    { echo "FAIL: not statically linked: $(file "$dir/$exe")"; exit 1; }
done
if [ "$(id -u)" -ne 0 ]; then
  echo "contents checked; not root, so the executable was not run in an empty root"
  exit 0
fi
root=$work/root
mkdir -p "$root"
cp "$dir/quorvane" "$dir/quorvane-verify" "$dir/quorvane-update" "$root/"
run=(/quorvane)
check=(/quorvane-verify)
update=(/quorvane-update)
if [ -n "$emulator" ]; then
  cp "$(command -v "$emulator")" "$root/emulator"
  run=(/emulator /quorvane)
  check=(/emulator /quorvane-verify)
  update=(/emulator /quorvane-update)
fi
head -c 3000000 "$dir/quorvane" >"$root/app"
chroot "$root" "${run[@]}" -o /out /app 1.0 >/dev/null
chroot "$root" "${run[@]}" -o /out /app 1.1 >/dev/null
gzip -dc "$root/out/1.1/windows-amd64.gz" | cmp - "$root/app"
[ -d "$root/out/1.0/1.1" ] || { echo "FAIL: no marker 1.0/1.1"; exit 1; }
hex=$(sha256sum "$root/app" | cut -d' ' -f1)
digest=$(printf '%b' "$(sed 's/../\\x&/g' <<<"$hex")" | base64)
grep -q "\"Sha256\": \"$digest\"" "$root/out/windows-amd64.json" ||
  { echo "FAIL: the manifest does not name the input's digest"; exit 1; }
chroot "$root" "${check[@]}" /out >/dev/null || { echo "FAIL: quorvane-verify /out"; exit 1; }
head -c 1000 "$dir/quorvane" >"$root/installed"
chroot "$root" "${update[@]}" -platform windows-amd64 /out /installed 2>/dev/null |
  grep -q "^installed: ? -> 1.1, image of " || { echo "FAIL: quorvane-update /out /installed"; exit 1; }
cmp "$root/installed" "$root/app"

bash "$tests/make_test_ca.sh" "$work/ca"
cp "$work/ca/ca.pem" "$root/ca.pem"
start_nginx "$work/http" "$root/out"
http=$nginx_url
start_nginx "$work/https" "$root/out" "$work/ca"
https=$nginx_url
chroot "$root" "${check[@]}" /out "$http" >/dev/null ||
  { echo "FAIL: quorvane-verify /out $http"; exit 1; }
chroot "$root" "${check[@]}" -cacert /ca.pem /out "$https" >/dev/null ||
  { echo "FAIL: quorvane-verify -cacert /ca.pem /out $https"; exit 1; }
if chroot "$root" "${check[@]}" /out "$https" >"$work/untrusted.txt"; then
  echo "FAIL: $https trusted without its certificate authority"
  exit 1
fi
grep -q "^$https/windows-amd64.json: SSL" "$work/untrusted.txt" ||
  { echo "FAIL: no TLS problem reported: $(cat "$work/untrusted.txt")"; exit 1; }
echo "$(basename "$archive"): publishes, checks and updates in an empty root${emulator:+ under $emulator}," \
  "fetching over HTTP and HTTPS"
