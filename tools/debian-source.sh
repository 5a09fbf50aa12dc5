#!/usr/bin/env bash
# Fetches and unpacks Debian source packages into DIR with `apt-get source`,
# through a private deb-src list made from this machine's own Debian package
# sources, so the system's apt configuration stays as it is.
#
#   tools/debian-source.sh DIR PACKAGE[=VERSION]...
set -euo pipefail
dir=$(realpath -m "$1")
shift
apt=$dir/apt
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/sources.list.d"
: >"$apt/sources.list"
# The Debian entries of the system's lists, each as deb-src.
if [ -f /etc/apt/sources.list ]; then
  sed -n 's/^deb \(.*debian.*\)$/deb-src \1/p' /etc/apt/sources.list >>"$apt/sources.list"
fi
for f in /etc/apt/sources.list.d/*.sources; do
  [ -e "$f" ] && grep -q '^URIs:.*debian' "$f" || continue
  sed 's/^Types:.*/Types: deb-src/' "$f" >"$apt/sources.list.d/$(basename "$f")"
done
for f in /etc/apt/sources.list.d/*.list; do
  [ -e "$f" ] || continue
  sed -n 's/^deb \(.*debian.*\)$/deb-src \1/p' "$f" >>"$apt/sources.list"
done
opts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/sources.list.d"
  -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o "APT::Sandbox::User=root")
apt-get "${opts[@]}" update -qq
cd "$dir"
apt-get "${opts[@]}" source -qq "$@"
