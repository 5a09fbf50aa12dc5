#!/usr/bin/env bash
# Installs a quorvane Debian package with dpkg, runs the installed tool once
# and the installed checker on what it published,
# checks its man page names the package's version, and removes the package
# again. As root.
#
#   tests/installed_package.sh DEB
set -euo pipefail
deb=$(realpath "$1")
version=$(dpkg-deb -f "$deb" Version)
was_installed=$(dpkg-query -W -f='${Status}' quorvane 2>/dev/null | grep -c "ok installed" || true)
work=$(mktemp -d)
# Leave the system as it was: remove the package unless it was there before.
trap 'rm -rf "$work"; [ "$was_installed" -eq 1 ] || dpkg -r quorvane >/dev/null' EXIT
dpkg -i "$deb" >/dev/null
cp /usr/bin/quorvane "$work/app"
(cd "$work" && /usr/bin/quorvane -o public app "$version" >/dev/null)
gzip -t "$work/public/$version/windows-amd64.gz"
grep -q "\"Version\": \"$version\"" "$work/public/windows-amd64.json"
/usr/bin/quorvane-verify "$work/public" >/dev/null ||
  { echo "the installed quorvane-verify finds the published tree broken" >&2; exit 1; }
echo "installed: $(dpkg-query -W -f='${Package} ${Version}' quorvane); it published $work/public"
page=$(dpkg -L quorvane | grep '/man1/quorvane.1.gz$')
if [ ! -f "$page" ]; then
  echo "the man page was not installed: this system's dpkg leaves /usr/share/man out" >&2
  exit 1
fi
MANPAGER=cat man quorvane 2>/dev/null | grep -q "quorvane $version" ||
  { echo "man quorvane does not show version $version" >&2; exit 1; }
echo "man quorvane: the page of quorvane $version"
