#!/usr/bin/env bash
# Installs what is needed, builds the native library and shows it at work.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset linux >/dev/null
cmake --build --preset linux
echo
echo "Built: $(ls build/linux/src/liblarkway_raveder.so)"
nm -D --defined-only build/linux/src/liblarkway_raveder.so | awk '{print "  export: " $3}'
