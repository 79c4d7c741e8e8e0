#!/usr/bin/env bash
# larkway-host prints the status table of the metrics file at the end of a
# run when the configuration names one, and nothing of the kind otherwise:
#  1. simulate into a deployment with MetricsFile (relative to the
#     configuration's folder), one server (larkway-sink) for every device
#     and kind and one that refuses: the table shows both, the first one
#     connected with every record handed over written, the second waiting
#     with its error;
#  2. replay into the same deployment without MetricsFile: no table.
#
#   host_run_metrics.sh HOST SINK LIBRARY SOURCE_DIR
set -euo pipefail
host=$1 sink=$2 library=$3 source=$4

work=$(mktemp -d "${TMPDIR:-/tmp}/larkway-host-metrics.XXXXXX")
sink_pid=
cleanup() {
  if [[ -n $sink_pid ]]; then
    kill "$sink_pid" 2>/dev/null || true
    wait "$sink_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/bin" "$work/log"
cp "$library" "$work/bin/"
cp "$source/dist/liblarkway_fallback.ini" "$work/bin/"
printf '[DATABASE]\r\nDBIP=127.0.0.1\r\nDBPORT=1\r\nDBUSR=nobody\r\nDBPWD=none\r\n' >"$work/database.ini"

"$sink" --port 0 --port-file "$work/port" --count --duration 120 >"$work/sink.out" 2>&1 &
sink_pid=$!
for _ in $(seq 100); do
  [[ -s $work/port ]] && break
  sleep 0.1
done
port=$(tr -d '\r\n' <"$work/port")
[[ -n $port ]] || { echo "FAILED: the sink gave no port"; exit 1; }
# A closed port on loopback: every connection attempt is refused.
refused=1

configuration() {  # SETTINGS_LINES
  printf '[Settings]\r\n%s[Main]\r\nEnabled=1\r\nServer=127.0.0.1\r\nPort=%s\r\nDeviceIDs=<all>\r\n' "$1" "$port"
  printf 'SendAlarm=1\r\nAlarmTypes=<all>\r\nSendTransparentPortData=1\r\nTransparentPortDataTypes=<all>\r\n'
  printf 'MaxPackage=10\r\n[Refused]\r\nEnabled=1\r\nServer=127.0.0.1\r\nPort=%s\r\nDeviceIDs=<all>\r\n' "$refused"
}

failed=0
fail() {
  echo "FAILED: $1"
  failed=1
}

# ---- 1. simulate with MetricsFile -----------------------------------------------
configuration $'MetricsFile=metrics/larkway.prom\r\nMetricsIntervalSeconds=1\r\nSendToAllSubscribedServers=1\r\n' \
  >"$work/liblarkway_client.ini"
mkdir "$work/metrics"
"$host" simulate --library "$work/bin/$(basename "$library")" --log-dir "$work/log" --vehicles 20 --rate 200 \
  --duration 1 --linger 1 >"$work/simulate.out" 2>"$work/simulate.err" || { cat "$work/simulate.err"; fail "simulate"; }
cat "$work/simulate.err"
handed=$(sed -n 's/^larkway-host: simulate: \([0-9]*\) records handed over.*/\1/p' "$work/simulate.err")
[[ -n $handed ]] || fail "simulate printed no summary"
grep -qx "metrics at the stop: $work/metrics/larkway.prom" "$work/simulate.err" || fail "no metrics title"
grep -Eq '^server +address +state ' "$work/simulate.err" || fail "no table header"
grep -Eq "^Main +127\.0\.0\.1:$port +connected +0 +0 +$handed " "$work/simulate.err" ||
  fail "no row of Main, connected, with $handed commands written"
grep -Eq "^Refused +127\.0\.0\.1:$refused +(waiting|connecting) +.* Connection refused\$" "$work/simulate.err" ||
  fail "no row of Refused, waiting, with its error"
grep -Eq "^library .*: handed over $handed \(" "$work/simulate.err" || fail "no library line with $handed handed over"

# ---- 2. replay without MetricsFile -------------------------------------------------
configuration "" >"$work/liblarkway_client.ini"
"$host" replay "$source/examples/replay.jsonl" --library "$work/bin/$(basename "$library")" --log-dir "$work/log" \
  --linger 0.5 >"$work/replay.out" 2>"$work/replay.err" || { cat "$work/replay.err"; fail "replay"; }
if grep -Eq '^metrics at the stop|^server +address|no metrics table' "$work/replay.err"; then
  cat "$work/replay.err"
  fail "a table without MetricsFile"
fi

((failed == 0)) || exit 1
echo "OK: the table after a run with MetricsFile, none without"
