# shellcheck shell=bash
# Sourced: target_apt ARCH STATE sets `target_apt_opts`, the options under
# which apt-get and apt-cache see Debian's packages built for ARCH, through
# a private apt state in STATE made from this machine's own Debian package
# sources, updated, so the system's apt configuration stays as it is (no
# foreign architecture is added to dpkg).
target_apt() {
  local arch=$1 apt
  apt=$(realpath -m "$2")
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/sources.list.d"
  target_apt_opts=(-o "Dir::Etc::SourceList=$apt/sources.list"
    -o "Dir::Etc::SourceParts=$apt/sources.list.d" -o "Dir::State::Lists=$apt/lists"
    -o "Dir::State::Status=/dev/null" -o "Dir::Cache=$apt/cache" -o "APT::Architecture=$arch"
    -o "APT::Architectures::=$arch" -o "APT::Sandbox::User=root")
  : >"$apt/sources.list"
  if [ -f /etc/apt/sources.list ]; then
    grep '^deb .*debian' /etc/apt/sources.list >>"$apt/sources.list" || true
  fi
  local f
  for f in /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list; do
    if [ -e "$f" ] && grep -q 'debian' "$f"; then cp "$f" "$apt/sources.list.d/"; fi
  done
  apt-get "${target_apt_opts[@]}" update -qq
}
