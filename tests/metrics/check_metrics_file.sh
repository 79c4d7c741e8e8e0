#!/usr/bin/env bash
# Checks a metrics file of the library (or every *.prom file of a folder) with
# the real Prometheus tools:
#  1. promtool check metrics: a file it cannot parse fails the check; its lint
#     findings (naming conventions, missing help) are printed as warnings, and
#     fail the check with --strict;
#  2. the node exporter's textfile collector, started on a free loopback port
#     for a private copy of the files: its page must say
#     node_textfile_scrape_error 0 and serve every larkway_ family of the
#     files with as many samples as the files hold.
# The exporter is always stopped again, however the script ends.
#
#   check_metrics_file.sh [--strict] FILE_OR_DIR
#
# Exit status 0: accepted; 1: refused (the reason is printed); 2: usage;
# 77 (ctest's "skipped"): promtool is not installed. PROMTOOL and
# NODE_EXPORTER name other binaries.
set -euo pipefail
# Bytes, not characters: a file that is not UTF-8 must not confuse awk or sort.
export LC_ALL=C

strict=0
if [[ ${1:-} == --strict ]]; then
  strict=1
  shift
fi
if (($# != 1)); then
  echo "usage: check_metrics_file.sh [--strict] FILE_OR_DIR" >&2
  exit 2
fi
target=$1
promtool=${PROMTOOL:-promtool}
exporter=${NODE_EXPORTER:-prometheus-node-exporter}

if ! command -v "$promtool" >/dev/null 2>&1; then
  echo "SKIPPED: promtool is not installed (Debian package prometheus, in scripts/install-deps.sh)"
  exit 77
fi
if ! command -v "$exporter" >/dev/null 2>&1; then
  echo "FAILED: $exporter is not installed (Debian package prometheus-node-exporter, in scripts/install-deps.sh)"
  exit 1
fi

files=()
if [[ -d $target ]]; then
  shopt -s nullglob
  files=("$target"/*.prom)
  shopt -u nullglob
  if ((${#files[@]} == 0)); then
    echo "FAILED: $target holds no *.prom file"
    exit 1
  fi
elif [[ -f $target ]]; then
  files=("$target")
else
  echo "FAILED: $target is neither a file nor a folder"
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/larkway-metrics-check.XXXXXX")
exporter_pid=
cleanup() {
  if [[ -n $exporter_pid ]]; then
    kill "$exporter_pid" 2>/dev/null || true
    wait "$exporter_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

failed=0

# ---- 1. promtool ---------------------------------------------------------------
# promtool's exit status: 0 clean, 3 lint findings only, anything else a file
# it could not parse.
mkdir "$work/textfile"
for file in "${files[@]}"; do
  name=$(basename "$file")
  [[ $name == *.prom ]] || name=$name.prom
  cp "$file" "$work/textfile/$name"
  set +e
  "$promtool" check metrics <"$file" >"$work/promtool.out" 2>&1
  status=$?
  set -e
  if ((status == 0)); then
    echo "promtool: $file: no findings"
  elif ((status == 3)); then
    sed "s|^|promtool: $file: warning: |" "$work/promtool.out"
    ((strict)) && failed=1
  else
    sed "s|^|promtool: $file: error: |" "$work/promtool.out"
    failed=1
  fi
done

# ---- 2. the node exporter's textfile collector ---------------------------------
fetch() {  # URL's body on standard output
  local url=$1
  if command -v curl >/dev/null 2>&1; then
    curl -fsS --max-time 5 "$url"
    return
  fi
  # No curl: HTTP/1.0 by hand over bash's /dev/tcp, headers cut off.
  local rest=${url#http://} hostport path
  hostport=${rest%%/*}
  path=/${rest#*/}
  exec 3<>"/dev/tcp/${hostport%:*}/${hostport#*:}" || return 1
  printf 'GET %s HTTP/1.0\r\nHost: %s\r\n\r\n' "$path" "$hostport" >&3
  sed '1,/^\r\{0,1\}$/d' <&3
  exec 3<&-
}

# A free port: a random one, tried again when the exporter finds it taken.
port=
for attempt in 1 2 3 4 5 6 7 8 9 10; do
  candidate=$((20000 + RANDOM % 40000))
  "$exporter" --collector.disable-defaults --collector.textfile \
    --collector.textfile.directory="$work/textfile" \
    --web.listen-address="127.0.0.1:$candidate" >"$work/exporter.log" 2>&1 &
  exporter_pid=$!
  for _ in $(seq 1 100); do
    if ! kill -0 "$exporter_pid" 2>/dev/null; then break; fi
    if fetch "http://127.0.0.1:$candidate/metrics" >"$work/page" 2>/dev/null; then
      port=$candidate
      break
    fi
    sleep 0.1
  done
  [[ -n $port ]] && break
  kill "$exporter_pid" 2>/dev/null || true
  wait "$exporter_pid" 2>/dev/null || true
  exporter_pid=
  grep -qi "address already in use" "$work/exporter.log" || break
done
if [[ -z $port ]]; then
  echo "FAILED: the node exporter did not serve its page; its log:"
  cat "$work/exporter.log"
  exit 1
fi
echo "node exporter: serving the files on 127.0.0.1:$port"

if ! grep -qx 'node_textfile_scrape_error 0' "$work/page"; then
  echo "FAILED: the node exporter could not read the files:"
  grep '^node_textfile_scrape_error' "$work/page" || echo "(no node_textfile_scrape_error on its page)"
  grep 'level=error' "$work/exporter.log" || true
  failed=1
fi

# Samples per larkway_ family: in the files, then on the exporter's page.
count_samples() {  # FILE...: "name count" lines, sorted
  awk '!/^[ \t]*#/ && /^[ \t]*larkway_/ { sub(/^[ \t]*/, ""); n = $0; sub(/[ \t{].*$/, "", n); count[n]++ }
       END { for (n in count) print n, count[n] }' "$@" | sort
}
count_samples "${files[@]}" >"$work/expected"
count_samples "$work/page" >"$work/served"
if [[ ! -s $work/expected ]]; then
  echo "FAILED: the files hold no larkway_ sample"
  failed=1
elif ! diff -u "$work/expected" "$work/served" >"$work/diff"; then
  echo "FAILED: the exporter does not serve the files' larkway_ samples (- in the files, + served):"
  cat "$work/diff"
  failed=1
else
  echo "node exporter: $(wc -l <"$work/expected") larkway_ families, $(awk '{ s += $2 } END { print s }' "$work/expected") samples served"
fi

if ((failed)); then
  echo "FAILED: ${files[*]}"
  exit 1
fi
echo "OK: ${files[*]}"
