#!/usr/bin/env bash
# libquorvane-update.a defines no name outside the project's namespace and
# the header's quorvane_update_ prefix, so that a program linking it
# statically meets no clash: every strong global definition is quorvane::
# or quorvane_update_*. (Weak ones are the compiler's own instantiations of
# the standard library's templates, which every C++ archive holds.)
#   archive_names.sh ARCHIVE
set -euo pipefail
archive=$1
strong=$(nm -g --defined-only -C "$archive" | awk 'NF >= 3 && $2 ~ /^[TDBRGS]$/ { $1 = ""; $2 = ""; sub(/^  /, ""); print }' | sort -u)
[ -n "$strong" ] || { echo "the archive defines no name at all"; exit 1; }
outside=$(echo "$strong" | grep -v -e '^quorvane::' -e '^quorvane_update_[a-z_]*$' || true)
if [ -n "$outside" ]; then
  echo "defined outside the namespace and the header's prefix:"
  echo "$outside"
  exit 1
fi
echo "$(echo "$strong" | wc -l) names defined, every one quorvane:: or quorvane_update_"
