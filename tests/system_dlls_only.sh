#!/usr/bin/env bash
# Checks that Windows executables import only DLLs that every Windows 10 has.
#
#   tests/system_dlls_only.sh EXE...
set -euo pipefail
system='^(kernel32|user32|shell32|advapi32|bcrypt|crypt32|msvcrt|ntdll|ws2_32)\.dll$'
for exe in "$@"; do
  dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z' | sort)
  echo "$(basename "$exe") imports:" $dlls
  others=$(grep -vE "$system" <<<"$dlls" || true)
  [ -z "$others" ] || { echo "not a system DLL: $others"; exit 1; }
done
