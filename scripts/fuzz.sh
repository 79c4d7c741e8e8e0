#!/usr/bin/env bash
# Builds the libFuzzer targets (preset linux-fuzz: clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time on a copy of its
# corpus under fuzz/corpus/<name>/, so the repository's corpus never changes.
# Prints the number of executions per target and exits non-zero when any
# target crashes, breaks an invariant, leaks, hangs or runs out of memory.
#
#   scripts/fuzz.sh [seconds]   seconds per target, default 60; 0 only replays
#                               every corpus file once
#
# LARKWAY_FUZZ_BUILD_DIR: build folder (default build/linux-fuzz). The inputs
# that failed and each target's log are kept in <build folder>/fuzz-findings/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
if [[ ! "$seconds" =~ ^[0-9]+$ ]]; then
  echo "usage: $0 [seconds per target]" >&2
  exit 2
fi
build="${LARKWAY_FUZZ_BUILD_DIR:-build/linux-fuzz}"

echo "=== build linux-fuzz"
cmake --preset linux-fuzz -B "$build" >/dev/null
cmake --build "$build" --target fuzz_targets

# label, program, corpus and dictionary name, longest input, environment. The
# ini reader (file bytes in the code page) and the command builders (device
# names cut to their field in the code page) run a second time in a process
# whose ANSI code page is GBK.
runs=(
  "ini_reader      fuzz_ini_reader     ini_reader     16384 -"
  "ini_reader_gbk  fuzz_ini_reader     ini_reader     16384 LARKWAY_CODEPAGE=GBK"
  "configuration   fuzz_configuration  configuration  8192  -"
  "lists           fuzz_lists          lists          4096  -"
  "commands        fuzz_commands       commands       8192  -"
  "commands_gbk    fuzz_commands       commands       8192  LARKWAY_CODEPAGE=GBK"
  "notification    fuzz_notification   notification   8192  -"
)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
findings_root="$build/fuzz-findings"
rm -rf "$findings_root"

failed=()
for run in "${runs[@]}"; do
  read -r label program corpus max_len environment <<<"$run"
  copy="$work/$label"
  mkdir -p "$copy"
  cp -R "fuzz/corpus/$corpus/." "$copy/"
  findings="$findings_root/$label"
  mkdir -p "$findings"

  args=(-max_len="$max_len" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 -close_fd_mask=1
        -dict="fuzz/$corpus.dict" -artifact_prefix="$findings/")
  if ((seconds == 0)); then args+=(-runs=0); else args+=(-max_total_time="$seconds"); fi
  env_args=()
  [[ "$environment" != "-" ]] && env_args=("$environment")

  echo "=== fuzz $label"
  rc=0
  env "${env_args[@]}" "$build/fuzz/$program" "${args[@]}" "$copy" >"$findings/log.txt" 2>&1 || rc=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$findings/log.txt" | tail -n 1)
  printf '%-16s %12s executions\n' "$label" "${executions:-?}"
  if ((rc != 0)); then
    failed+=("$label")
    tail -n 60 "$findings/log.txt"
    echo "Failing inputs and the log: $findings/"
  fi
done

if ((${#failed[@]})); then
  echo "FAILED fuzz targets: ${failed[*]}"
  exit 1
fi
if ((seconds == 0)); then
  echo "All fuzz corpora replayed clean."
else
  echo "All fuzz targets ran clean for ${seconds} s each."
fi
