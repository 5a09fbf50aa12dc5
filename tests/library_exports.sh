#!/usr/bin/env bash
# libquorvane-update.so exports exactly the functions its header declares,
# under a SONAME of its major version.
#   library_exports.sh LIBRARY HEADER
set -euo pipefail
library=$1 header=$2

declared=$(grep '^QUORVANE_UPDATE_API' "$header" | grep -o 'quorvane_update_[a-z_]*(' | tr -d '(' | sort -u)
exported=$(nm -D --defined-only "$library" | awk '$2 == "T" || $2 == "D" || $2 == "B" { print $3 }' |
  sed 's/@.*//' | sort -u)
if [ "$declared" != "$exported" ]; then
  echo "declared but not exported, or exported but not declared:"
  diff <(echo "$declared") <(echo "$exported") || true
  exit 1
fi
[ -n "$declared" ] || { echo "the header declares no function"; exit 1; }
soname=$(readelf -d "$library" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
case "$soname" in
  libquorvane-update.so.[0-9]*) ;;
  *) echo "SONAME: '$soname'"; exit 1 ;;
esac
echo "$(echo "$declared" | wc -l) functions exported, SONAME $soname"
