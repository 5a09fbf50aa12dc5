#!/usr/bin/env bash
# Publishes a signed tree with another build (the Windows one under Wine),
# with an encrypted key given as text and an unencrypted one given as a
# path, and checks every file with Linux's minisign and the tree with that
# build's own quorvane-verify -pubkey.
#
#   tests/signed_elsewhere.sh QUORVANE QUORVANE_VERIFY [EMULATOR...]
set -euo pipefail
quorvane=$1
verify=$2
shift 2
command -v minisign >/dev/null || { echo "needs minisign (Debian: minisign)"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
minisign -G -W -p plain.pub -s plain.key >/dev/null 2>&1
printf 'pass word\npass word\n' | minisign -G -p enc.pub -s enc.key >/dev/null 2>&1
mkdir bins
head -c 3000000 /dev/urandom >bins/linux-amd64
echo "mac" >bins/darwin-arm64
echo "one" >app
QUORVANE_SIGNING_KEY=plain.key "$@" "$quorvane" -o plain app 1.0 >/dev/null
QUORVANE_SIGNING_KEY=plain.key "$@" "$quorvane" -o plain bins 1.1 >/dev/null
QUORVANE_SIGNING_KEY="$(cat enc.key)" QUORVANE_SIGNING_KEY_PASSWORD='pass word' \
  "$@" "$quorvane" -o enc app 1.0 >/dev/null
for tree in plain enc; do
  while IFS= read -r file; do
    minisign -q -Vm "$file" -p "$tree.pub"
    file=${file#"$tree"/}
    # An image's and a patch's signature name its size; a manifest's none.
    size=""
    case $file in *.json) ;; *) size="	size:$(wc -c <"$tree/$file")" ;; esac
    grep -q "^trusted comment: timestamp:[0-9]*	file:$file$size	hashed$" "$tree/$file.minisig"
  done < <(find "$tree" -type f ! -name '*.minisig' | sort)
  "$@" "$verify" -pubkey "$tree.pub" "$tree" >/dev/null
done
echo "signed under ${*:-the native build}: $(find plain enc -name '*.minisig' | wc -l) signatures checked by minisign"
