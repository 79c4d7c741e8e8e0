#!/usr/bin/env bash
# Installs what is needed, builds every preset and runs all tests: native,
# under AddressSanitizer + UndefinedBehaviorSanitizer, under ThreadSanitizer,
# and the Windows build under Wine; then the libFuzzer targets for a bounded
# time each (LARKWAY_FUZZ_SECONDS, default 60).
# LARKWAY_PRESETS="linux windows" limits the run to some presets.
# The Linux presets include the fault tests and a soak run of the whole
# library (tests/api/fault_test.cpp); LARKWAY_SOAK_SECONDS (default 20) sets
# the soak's length, LARKWAY_SOAK_RATE its records per second per host thread.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

presets=(${LARKWAY_PRESETS:-linux linux-asan linux-tsan windows})

for p in "${presets[@]}"; do
  echo "=== build $p"
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p"
done

# A private MariaDB server for the database tests and a private Redis server
# for the key-value tests (both skip without theirs), shut down again when the
# tests end, however they end.
stop_test_servers() {
  scripts/mariadb-server.sh stop-all >/dev/null 2>&1 || true
  scripts/redis-server.sh stop-all >/dev/null 2>&1 || true
}
trap stop_test_servers EXIT
echo "=== start test database"
test_db_env=$(scripts/mariadb-server.sh start)
eval "$test_db_env"
echo "=== start test key-value server"
test_redis_env=$(scripts/redis-server.sh start)
eval "$test_redis_env"

failed=()
for p in "${presets[@]}"; do
  echo "=== test $p"
  runner=()
  # ThreadSanitizer needs a fixed address-space layout on kernels with many
  # random mmap bits.
  [[ "$p" == *tsan* ]] && runner=(setarch "$(uname -m)" -R)
  if ! "${runner[@]}" ctest --preset "$p"; then failed+=("$p"); fi
done

# The parsers of outside data under libFuzzer, a bounded time per target.
if ! scripts/fuzz.sh "${LARKWAY_FUZZ_SECONDS:-60}"; then failed+=(fuzz); fi

if ((${#failed[@]})); then
  echo "FAILED presets: ${failed[*]}"
  exit 1
fi
echo "All presets passed: ${presets[*]}"
