#!/usr/bin/env bash
# Installs quorvane's Debian packages with dpkg, runs the installed tool once
# and the installed checker on what it published, builds the example program
# against the installed update library as its README says (pkg-config) and
# has it update itself from a published tree, checks the man pages name the
# package's version, and removes the package again. As root.
#
#   tests/installed_package.sh DEB...
set -euo pipefail
debs=()
packages=()
for deb in "$@"; do
  debs+=("$(realpath "$deb")")
  packages+=("$(dpkg-deb -f "$deb" Package)")
done
version=$(dpkg-deb -f "${debs[0]}" Version)
was_installed=$(dpkg-query -W -f='${Status}' quorvane 2>/dev/null | grep -c "ok installed" || true)
work=$(mktemp -d)
# Leave the system as it was: remove the packages unless they were there before.
trap 'rm -rf "$work"; [ "$was_installed" -eq 1 ] || dpkg -r "${packages[@]}" >/dev/null' EXIT
dpkg -i "${debs[@]}" >/dev/null
cp /usr/bin/quorvane "$work/app"
(cd "$work" && /usr/bin/quorvane -o public app "$version" >/dev/null)
gzip -t "$work/public/$version/windows-amd64.gz"
grep -q "\"Version\": \"$version\"" "$work/public/windows-amd64.json"
/usr/bin/quorvane-verify "$work/public" >/dev/null ||
  { echo "the installed quorvane-verify finds the published tree broken" >&2; exit 1; }
echo "installed: $(dpkg-query -W -f='${Package} ${Version}' quorvane); it published $work/public"

# A program linking the installed library updates itself.
tests=$(dirname "$(realpath "$0")")
for release in 1.0 1.1; do
  # shellcheck disable=SC2046 # pkg-config's words are separate arguments
  cc -std=c99 -Wall -Wextra -Werror -DAPP_VERSION="\"$release\"" -o "$work/self_update-$release" \
    "$tests/../examples/self_update.c" $(pkg-config --cflags --libs quorvane-update)
  cp "$work/self_update-$release" "$work/self_update"
  platform=$(/usr/bin/quorvane-update -h 2>&1 | sed -n 's/.*(default "\(linux-[a-z0-9]*\)").*/\1/p')
  (cd "$work" && /usr/bin/quorvane -o feed -platform "$platform" self_update "$release" >/dev/null)
done
mkdir "$work/installed"
cp "$work/self_update-1.0" "$work/installed/self_update"
"$work/installed/self_update" "$work/feed" | grep -q "^update: self_update: 1.0 -> 1.1, image of" ||
  { echo "the example linked to the installed library did not update itself" >&2; exit 1; }
cmp "$work/installed/self_update" "$work/self_update-1.1"
/usr/bin/quorvane-update -check "$work/feed" "$work/installed/self_update" | grep -q "up to date (1.1)"
echo "the example, linked to $(pkg-config --libs quorvane-update) $(pkg-config --modversion quorvane-update), updated itself"

for name in quorvane quorvane-verify quorvane-update; do
  page=$(dpkg -L quorvane | grep "/man1/$name.1.gz\$" || true)
  if [ ! -f "$page" ]; then
    echo "the man page $name.1 was not installed: this system's dpkg leaves /usr/share/man out" >&2
    exit 1
  fi
  MANPAGER=cat man "$name" 2>/dev/null | grep -q "quorvane $version" ||
    { echo "man $name does not show version $version" >&2; exit 1; }
done
echo "man pages: of quorvane $version"
