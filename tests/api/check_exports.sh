#!/usr/bin/env bash
# The library exports exactly the seven host functions, by undecorated name.
set -euo pipefail
lib="$1"
case "$lib" in
  *.dll) names=$(x86_64-w64-mingw32-objdump -p "$lib" | awk '/\[Ordinal\/Name Pointer\] Table/{on=1;next} on&&/^\t\[/{print $NF;next} on&&!/^\t\[/{on=0}') ;;
  *) names=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWiDdBbRrVu]$/ {print $3}') ;;
esac
expected="LARKWAY_Initialize
LARKWAY_StartWork
LARKWAY_StopWork
LARKWAY_TranVehiAlarm
LARKWAY_TranVehiStatus
LARKWAY_TransPortData
LARKWAY_UnInitialize"
actual=$(printf '%s\n' $names | sort)
if [[ "$actual" != "$expected" ]]; then
  echo "unexpected export table of $lib:"; echo "$actual"; exit 1
fi
echo "exports of $(basename "$lib"): 7, as expected"
