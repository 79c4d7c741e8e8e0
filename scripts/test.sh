#!/usr/bin/env bash
# Installs what is needed, builds every preset and runs all tests: native,
# under AddressSanitizer + UndefinedBehaviorSanitizer, under ThreadSanitizer,
# and the Windows build under Wine.
# LARKWAY_PRESETS="linux windows" limits the run to some presets.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

presets=(${LARKWAY_PRESETS:-linux linux-asan linux-tsan windows})

for p in "${presets[@]}"; do
  echo "=== build $p"
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p"
done

failed=()
for p in "${presets[@]}"; do
  echo "=== test $p"
  runner=()
  # ThreadSanitizer needs a fixed address-space layout on kernels with many
  # random mmap bits.
  [[ "$p" == *tsan* ]] && runner=(setarch "$(uname -m)" -R)
  if ! "${runner[@]}" ctest --preset "$p"; then failed+=("$p"); fi
done

if ((${#failed[@]})); then
  echo "FAILED presets: ${failed[*]}"
  exit 1
fi
echo "All presets passed: ${presets[*]}"
