#!/usr/bin/env bash
# The Prometheus side of the metrics, checked with promtool:
#  1. the alert rules of dist/larkway-alerts.yml load (promtool check rules,
#     lint findings fatal);
#  2. each alert fires on sample series when it should and not before
#     (promtool test rules on TEST_FILE);
#  3. the README's samples in its "## Metrics" section: the yaml block with
#     scrape_configs is a valid prometheus.yml (its rule_files entry finds
#     the rules file beside it), the one with groups a valid rule file.
#
#   check_prometheus_setup.sh SOURCE_DIR TEST_FILE
#
# Exit status 0: all good; 1: a check failed; 77 (ctest's "skipped"):
# promtool is not installed.
set -euo pipefail
source=$1 tests=$2
promtool=${PROMTOOL:-promtool}
rules=$source/dist/larkway-alerts.yml

if ! command -v "$promtool" >/dev/null 2>&1; then
  echo "SKIPPED: promtool is not installed (Debian package prometheus, in scripts/install-deps.sh)"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/larkway-prometheus-check.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
check() {  # WHAT COMMAND...: runs the command, says what failed
  local what=$1
  shift
  if "$@" >"$work/out" 2>&1; then
    echo "ok: $what"
  else
    echo "FAILED: $what"
    cat "$work/out"
    failed=1
  fi
}

check "promtool check rules $rules" "$promtool" check rules --lint=all --lint-fatal "$rules"
check "promtool test rules $tests" "$promtool" test rules "$tests"

# The fenced yaml blocks of the README's Metrics section, one file each.
awk -v dir="$work" '
  /^## / { inside = ($0 ~ /^## Metrics/); next }
  !inside { next }
  /^```yaml/ { n++; file = dir "/block" n ".yml"; printf "" >file; next }
  /^```/ { file = ""; next }
  file != "" { print >>file }
' "$source/README.md"
shopt -s nullglob
blocks=("$work"/block*.yml)
shopt -u nullglob
config= group=
for block in "${blocks[@]}"; do
  grep -q '^scrape_configs:' "$block" && config=$block
  grep -q '^groups:' "$block" && group=$block
done
if [[ -z $config || -z $group ]]; then
  echo "FAILED: the README's Metrics section has no yaml block with scrape_configs and one with groups"
  failed=1
else
  mkdir "$work/prometheus"
  cp "$config" "$work/prometheus/prometheus.yml"
  cp "$rules" "$work/prometheus/larkway-alerts.yml"
  check "the README's prometheus.yml (promtool check config)" "$promtool" check config "$work/prometheus/prometheus.yml"
  check "the README's alert rules (promtool check rules)" "$promtool" check rules --lint=all --lint-fatal "$group"
fi

((failed == 0)) || exit 1
echo "OK: alert rules, their tests and the README's samples"
