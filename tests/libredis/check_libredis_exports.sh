#!/usr/bin/env bash
# A build of libRedis exports exactly the names given after its path.
set -euo pipefail
lib="$1"
shift
case "$lib" in
  *.dll) names=$(x86_64-w64-mingw32-objdump -p "$lib" | awk '/\[Ordinal\/Name Pointer\] Table/{on=1;next} on&&/^\t\[/{print $NF;next} on&&!/^\t\[/{on=0}') ;;
  *) names=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWiDdBbRrVu]$/ {print $3}') ;;
esac
expected=$(printf '%s\n' "$@" | LC_ALL=C sort)
actual=$(printf '%s\n' $names | LC_ALL=C sort)
if [[ "$actual" != "$expected" ]]; then
  echo "unexpected export table of $lib:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "exports of $lib: $# names, as expected"
