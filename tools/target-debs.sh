#!/usr/bin/env bash
# Downloads Debian packages built for another architecture and unpacks them
# into SYSROOT, through a private apt state beside it (tools/target-apt.sh).
#
#   tools/target-debs.sh ARCH SYSROOT PACKAGE...
set -euo pipefail
# shellcheck source=target-apt.sh
source "$(dirname "$0")/target-apt.sh"
arch=$1
sysroot=$(realpath -m "$2")
shift 2
mkdir -p "$sysroot"
target_apt "$arch" "$sysroot.apt"
cd "$sysroot.apt/cache/archives"
apt-get "${target_apt_opts[@]}" download -qq "$@"
for deb in *.deb; do dpkg-deb -x "$deb" "$sysroot"; done
