#!/usr/bin/env bash
# Checks that a Windows executable imports only DLLs that every Windows 10 has.
#
#   tests/system_dlls_only.sh EXE
set -euo pipefail
system='^(kernel32|user32|shell32|advapi32|bcrypt|msvcrt|ntdll|ws2_32)\.dll$'
dlls=$(x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z' | sort)
echo "imports:" $dlls
others=$(grep -vE "$system" <<<"$dlls" || true)
[ -z "$others" ] || { echo "not a system DLL: $others"; exit 1; }
