#!/usr/bin/env bash
# The example program, built for another host (Windows, run under Wine),
# updates its own file while it runs from a feed that build's quorvane
# published, and runs on; its next start is the new release, and finds
# nothing left over beside it.
#
#   tests/self_update_elsewhere.sh QUORVANE SELF_UPDATE_1.0 SELF_UPDATE_1.1 PLATFORM [EMULATOR...]
set -euo pipefail
quorvane=$(realpath "$1") old=$(realpath "$2") new=$(realpath "$3")
platform=$4
shift 4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
name=$(basename "$old")
name=self_update${name##*[0-9]}  # self_update.exe on Windows
for release in "1.0 $old" "1.1 $new"; do
  cp "${release#* }" "$name"
  QUORVANE_PATCHES=1 "$@" "$quorvane" -o feed -platform "$platform" "$name" "${release%% *}" >/dev/null
done
mkdir installed
cp "$old" "installed/$name"

said=$("$@" "installed/$name" feed | tr -d '\r')
echo "$said"
case "$said" in
  "update: $name: 1.0 -> 1.1, patch of "*" bytes"$'\n'"self_update 1.0 running") ;;
  *) echo "FAIL: the first start did not update itself and run on"; exit 1 ;;
esac
cmp "installed/$name" "$new" || { echo "FAIL: the installed file is not 1.1"; exit 1; }

said=$("$@" "installed/$name" feed | tr -d '\r')
echo "$said"
[ "$said" = "update: $name: up to date (1.1)"$'\n'"self_update 1.1 running" ] ||
  { echo "FAIL: the second start is not 1.1, up to date"; exit 1; }
# Updated again from 1.0, it starts the new release in its place at once.
cp "$old" "installed/$name"
rm -f "installed/.$name.quorvane-state"
said=$("$@" "installed/$name" feed "" restart | tr -d '\r')
echo "$said"
case "$said" in
  "update: $name: 1.0 -> 1.1, patch of "*" bytes"$'\n'"update: $name: up to date (1.1)"$'\n'"self_update 1.1 running") ;;
  *) echo "FAIL: the update did not restart into the new release"; exit 1 ;;
esac

left=$(ls -A installed | grep -v -x -e "$name" -e ".$name.quorvane-state" -e ".$name.quorvane-state.lock" || true)
[ -z "$left" ] || { echo "FAIL: left beside the program: $left"; exit 1; }
echo "updated itself under ${*:-the native build}, and ran on"
