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

# Linked statically as pkg-config --static says, and through the CMake
# package, shared and static, the example updates itself too.
# shellcheck disable=SC2046 # pkg-config's words are separate arguments
cc -std=c99 -c -o "$work/self_update.o" $(pkg-config --cflags quorvane-update) \
  "$tests/../examples/self_update.c"
static_libs=$(pkg-config --static --libs quorvane-update |
  sed 's/-lquorvane-update/-Wl,-Bstatic -lquorvane-update -Wl,-Bdynamic/')
# shellcheck disable=SC2086 # the libraries are separate arguments
c++ -o "$work/self_update-static" "$work/self_update.o" $static_libs ||
  { echo "the example does not link the archive as pkg-config --static says" >&2; exit 1; }
ldd "$work/self_update-static" | grep -q libquorvane-update &&
  { echo "the example linked with -Bstatic still needs the shared library" >&2; exit 1; }
mkdir "$work/project"
cat >"$work/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(self_update C CXX)
find_package(QuorvaneUpdate 0 REQUIRED)
add_executable(self_update self_update.c)
target_compile_definitions(self_update PRIVATE APP_VERSION="1.0")
target_link_libraries(self_update PRIVATE QuorvaneUpdate::quorvane-update)
add_executable(self_update_static self_update.c)
target_compile_definitions(self_update_static PRIVATE APP_VERSION="1.0")
target_link_libraries(self_update_static PRIVATE QuorvaneUpdate::quorvane-update-static)
CMAKE
cp "$tests/../examples/self_update.c" "$work/project/"
cmake -S "$work/project" -B "$work/project/build" >/dev/null &&
  cmake --build "$work/project/build" >/dev/null ||
  { echo "a CMake project does not build against find_package(QuorvaneUpdate)" >&2; exit 1; }
for built in self_update self_update_static; do
  cp "$work/project/build/$built" "$work/installed/self_update"
  "$work/installed/self_update" "$work/feed" | grep -q "^update: self_update: 1.0 -> 1.1, " ||
    { echo "the example built with CMake ($built) did not update itself" >&2; exit 1; }
done
ldd "$work/project/build/self_update" | grep -q libquorvane-update.so.0 ||
  { echo "QuorvaneUpdate::quorvane-update is not the shared library" >&2; exit 1; }
echo "the example, linked statically and through the CMake package, updated itself"

# Each package says what it holds, the first line its own.
for deb in "${debs[@]}"; do
  dpkg-deb -f "$deb" Description | head -1
done | sort | uniq -d | grep . && { echo "two packages share a description" >&2; exit 1; }
dpkg -L quorvane-update | grep -q "^/usr/bin/quorvane-update$" ||
  { echo "the update command is not in its own package" >&2; exit 1; }

for name in quorvane quorvane-verify quorvane-update quorvane-feed; do
  page=$(dpkg -L quorvane quorvane-update | grep "/man1/$name.1.gz\$" || true)
  if [ ! -f "$page" ]; then
    echo "the man page $name.1 was not installed: this system's dpkg leaves /usr/share/man out" >&2
    exit 1
  fi
  MANPAGER=cat man "$name" 2>/dev/null | grep -q "quorvane $version" ||
    { echo "man $name does not show version $version" >&2; exit 1; }
done
echo "man pages: of quorvane $version"
