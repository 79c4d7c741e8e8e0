#!/usr/bin/env bash
# Runs every benchmark: installs what is needed, builds the linux-bench preset,
# starts a private Redis server, runs the benchmarks and prints each figure
# with the baseline measured in the same run and their ratio, then stops the
# server. The device name cache runs without a database (its settings point at
# a closed port), as the benchmarks need none.
#
# Durations (seconds) and repetitions, for a quick run set them low:
#   LARKWAY_BENCH_REPETITIONS=10          Google Benchmark repetitions (1, 2)
#   LARKWAY_BENCH_MIN_TIME_MS=200         minimum time per repetition (1, 2)
#   LARKWAY_BENCH_RUNS=3                  runs of the road and spool benchmarks (3, 4, 8)
#   LARKWAY_BENCH_E2E_SECONDS=5           closed-loop run length (3, 8)
#   LARKWAY_BENCH_NOTIFY_SECONDS=5        closed-loop run length (4)
#   LARKWAY_BENCH_SUSTAIN_STEPS=5         bisection steps for the sustained rate (3, 4, 8)
#   LARKWAY_BENCH_SUSTAIN_STEP_SECONDS=2  length of each bisection step (3, 4, 8)
#   LARKWAY_BENCH_LATENCY_SLOW_SECONDS=10 run at 10 records/s (5)
#   LARKWAY_BENCH_LATENCY_FAST_SECONDS=3  run at 10 000 records/s (5)
#   LARKWAY_BENCH_IDLE_SECONDS=30         idle measurement (6)
#   LARKWAY_BENCH_MEMORY_SECONDS=600      run at moderate load (7)
#   LARKWAY_BENCH_MEMORY_RATE=2000        records/s of that run (7)
#   LARKWAY_BENCH_SPOOL_RECORDS=400000    records appended and drained per run (8)
#   LARKWAY_BENCH_SPOOL_RATE=100000       records per simulated second: a flush after each (8)
#   LARKWAY_BENCH_OUTAGE_UPPER=400000     highest rate tried with the server down (8)
#   LARKWAY_BENCH_SPOOL_DIR=DIR           where spools are written (8, and 3 with the
#                                         spool on); default build/linux-bench/bench-spool,
#                                         on the build tree's disk (not /tmp: it may be memory)
#   LARKWAY_BENCH_QUICK=1                 short values for all of the above
#   LARKWAY_BENCH_ONLY="format e2e"       run only some: host_call format e2e
#                                         notify latency idle memory spool
# The library's own log lines go to LARKWAY_BENCH_LIBRARY_OUTPUT (default
# /dev/null); its log files go to each deployment's temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ "${LARKWAY_BENCH_QUICK:-0}" == 1 ]]; then
  : "${LARKWAY_BENCH_REPETITIONS:=3}" "${LARKWAY_BENCH_MIN_TIME_MS:=100}" "${LARKWAY_BENCH_RUNS:=1}"
  : "${LARKWAY_BENCH_E2E_SECONDS:=2}" "${LARKWAY_BENCH_NOTIFY_SECONDS:=2}" "${LARKWAY_BENCH_SUSTAIN_STEPS:=3}"
  : "${LARKWAY_BENCH_SUSTAIN_STEP_SECONDS:=1}" "${LARKWAY_BENCH_LATENCY_SLOW_SECONDS:=3}"
  : "${LARKWAY_BENCH_LATENCY_FAST_SECONDS:=1}" "${LARKWAY_BENCH_IDLE_SECONDS:=5}"
  : "${LARKWAY_BENCH_MEMORY_SECONDS:=20}" "${LARKWAY_BENCH_SPOOL_RECORDS:=100000}"
fi
export LARKWAY_BENCH_REPETITIONS LARKWAY_BENCH_MIN_TIME_MS LARKWAY_BENCH_RUNS LARKWAY_BENCH_E2E_SECONDS \
  LARKWAY_BENCH_NOTIFY_SECONDS LARKWAY_BENCH_SUSTAIN_STEPS LARKWAY_BENCH_SUSTAIN_STEP_SECONDS \
  LARKWAY_BENCH_LATENCY_SLOW_SECONDS LARKWAY_BENCH_LATENCY_FAST_SECONDS LARKWAY_BENCH_IDLE_SECONDS \
  LARKWAY_BENCH_MEMORY_SECONDS LARKWAY_BENCH_MEMORY_RATE LARKWAY_BENCH_SPOOL_RECORDS LARKWAY_BENCH_SPOOL_RATE \
  LARKWAY_BENCH_OUTAGE_UPPER LARKWAY_BENCH_SPOOL_DIR 2>/dev/null || true

scripts/install-deps.sh

build=${LARKWAY_BENCH_BUILD_DIR:-build/linux-bench}
echo "=== build linux-bench ($build)"
cmake --preset linux-bench -B "$build" >/dev/null
cmake --build "$build" -j2 --target bench_host_call bench_format bench_road bench_spool

# A private Redis server of its own (not the tests' shared one), stopped again
# however the run ends.
redis_dir=build/redis-test/bench
stop_servers() { scripts/redis-server.sh destroy "$redis_dir" >/dev/null 2>&1 || true; }
trap stop_servers EXIT
echo "=== start key-value server"
eval "$(scripts/redis-server.sh start "$redis_dir")"

only=" ${LARKWAY_BENCH_ONLY:-host_call format e2e notify latency idle memory spool} "
want() { [[ "$only" == *" $1 "* ]]; }
bin=$build/bench
failed=()
run() {
  local name=$1
  shift
  want "$name" || return 0
  echo
  if ! "$@"; then failed+=("$name"); fi
}
echo "=== machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
run host_call "$bin/bench_host_call"
run format "$bin/bench_format"
run e2e "$bin/bench_road" e2e
run notify "$bin/bench_road" notify
run latency "$bin/bench_road" latency
run idle "$bin/bench_road" idle
run memory "$bin/bench_road" memory
run spool "$bin/bench_spool"
run spool "$bin/bench_road" outage
echo
echo "=== load average after the run $(cut -d' ' -f1-3 /proc/loadavg)"
if ((${#failed[@]})); then
  echo "FAILED benchmarks: ${failed[*]}"
  exit 1
fi
