#!/usr/bin/env bash
# Downloads Debian packages built for another architecture and unpacks them
# into SYSROOT, through a private apt state made from this machine's own
# Debian package sources, so the system's apt configuration stays as it is
# (no foreign architecture is added to dpkg).
#
#   tools/target-debs.sh ARCH SYSROOT PACKAGE...
set -euo pipefail
arch=$1
sysroot=$(realpath -m "$2")
shift 2
apt=$sysroot.apt
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/sources.list.d" "$sysroot"
: >"$apt/sources.list"
if [ -f /etc/apt/sources.list ]; then
  grep '^deb .*debian' /etc/apt/sources.list >>"$apt/sources.list" || true
fi
for f in /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list; do
  [ -e "$f" ] && grep -q 'debian' "$f" || continue
  cp "$f" "$apt/sources.list.d/"
done
opts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/sources.list.d"
  -o "Dir::State::Lists=$apt/lists" -o "Dir::State::Status=/dev/null" -o "Dir::Cache=$apt/cache"
  -o "APT::Architecture=$arch" -o "APT::Architectures::=$arch" -o "APT::Sandbox::User=root")
apt-get "${opts[@]}" update -qq
cd "$apt/cache/archives"
apt-get "${opts[@]}" download -qq "$@"
for deb in *.deb; do dpkg-deb -x "$deb" "$sysroot"; done
