#!/usr/bin/env bash
# Writes a metrics file with every family of the library through the
# library's own writer (the metrics_sample program) and checks it with the
# Prometheus tools (check_metrics_file.sh, strict: promtool's lint findings
# fail too).
#
#   check_sample.sh SAMPLE_PROGRAM [RUNNER]
#
# RUNNER (the Windows build's Wine starter) runs the program when given; the
# file's path is then given as Wine sees it (drive Z:).
set -euo pipefail
program=$1 runner=${2:-}
here=$(cd "$(dirname "$0")" && pwd)

if ! command -v "${PROMTOOL:-promtool}" >/dev/null 2>&1; then
  echo "SKIPPED: promtool is not installed (Debian package prometheus, in scripts/install-deps.sh)"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/larkway-metrics-sample.XXXXXX")
trap 'rm -rf "$work"' EXIT
file=$work/larkway.prom
if [[ -n $runner ]]; then
  "$runner" "$program" "Z:${file//\//\\}"
else
  "$program" "$file"
fi
# Nothing but the file itself is left beside it.
leftovers=$(find "$work" -mindepth 1 ! -name larkway.prom)
if [[ -n $leftovers ]]; then
  echo "FAILED: the writer left files behind: $leftovers"
  exit 1
fi
bash "$here/check_metrics_file.sh" --strict "$file"
