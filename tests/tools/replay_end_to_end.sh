#!/usr/bin/env bash
# larkway-host replays examples/replay.jsonl into the real library, which
# sends the commands to larkway-sink: both programs run as processes, and the
# bytes the sink received must be exactly the expected ones.
#
#   replay_end_to_end.sh HOST SINK LIBRARY SOURCE_DIR [RUNNER]
#
# RUNNER (the Windows build's Wine starter) runs HOST and SINK when given;
# paths handed to them are then given as Wine sees them (drive Z:).
set -euo pipefail
host=$1 sink=$2 library=$3 source=$4 runner=${5:-}
here=$(cd "$(dirname "$0")" && pwd)
expected_text=$here/replay_expected.txt

work=$(mktemp -d)
sink_pid=
cleanup() {
  [[ -n "$sink_pid" ]] && kill "$sink_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

run() { if [[ -n "$runner" ]]; then "$runner" "$@"; else "$@"; fi; }
arg_path() { if [[ -n "$runner" ]]; then echo "Z:${1//\//\\}"; else echo "$1"; fi; }

mkdir -p "$work/bin" "$work/log"
cp "$library" "$work/bin/"
cp "$source/dist/liblarkway_fallback.ini" "$work/bin/"
# A closed port keeps the database pool quiet.
printf '[DATABASE]\r\nDBIP=127.0.0.1\r\nDBPORT=1\r\nDBUSR=nobody\r\nDBPWD=none\r\n' >"$work/database.ini"

# The expected bytes: the sink's escaped lines, one command each, joined.
commands=$(grep -c . "$expected_text")
printf '%b' "$(tr -d '\n' <"$expected_text")" >"$work/expected.bin"

run "$sink" --port 0 --port-file "$(arg_path "$work/port")" --save "$(arg_path "$work/received.bin")" \
  --exit-after "$commands" --duration 90 >"$work/sink.out" 2>"$work/sink.err" &
sink_pid=$!
for _ in $(seq 600); do
  [[ -s "$work/port" ]] && break
  kill -0 "$sink_pid" 2>/dev/null || { cat "$work/sink.err"; echo "the sink ended early"; exit 1; }
  sleep 0.1
done
port=$(tr -d '\r\n' <"$work/port")
[[ -n "$port" ]] || { echo "the sink gave no port"; exit 1; }

# One server for every device and kind, so the commands arrive in order on
# one connection.
cat >"$work/liblarkway_client.ini" <<INI
[Settings]
SendToAllSubscribedServers=0
[Replay]
Enabled=1
Server=127.0.0.1
Port=$port
DeviceIDs=<all>
StatusCmdFormat=POS;devid;datetime;longitude;latitude;speed;angle;gpsvalid;acc;history;mileage;fuel
StatusCmdEndFlag=\r#
SendAlarm=1
AlarmTypes=<all>
AlarmCmdHeader=ALM
SendTransparentPortData=1
TransparentPortDataTypes=<all>
TransparentPortDataCmdHeader=DAT
MaxPackage=5
INI

run "$host" replay "$(arg_path "$source/examples/replay.jsonl")" \
  --library "$(arg_path "$work/bin/$(basename "$library")")" --log-dir "$(arg_path "$work/log")" --linger 1 \
  >"$work/host.out" 2>"$work/host.err" || { cat "$work/host.err"; echo "larkway-host failed"; exit 1; }

status=0
wait "$sink_pid" || status=$?
sink_pid=
if ((status != 0)); then
  cat "$work/sink.err"
  echo "larkway-sink ended with $status"
  exit 1
fi

if ! cmp -s "$work/expected.bin" "$work/received.bin"; then
  echo "received bytes differ from the expected ones"
  echo "--- expected"; cat "$expected_text"
  echo "--- printed by the sink"; cat "$work/sink.out"
  echo "--- larkway-host"; cat "$work/host.err"
  exit 1
fi
if ! diff <(tr -d '\r' <"$work/sink.out") "$expected_text"; then
  echo "the sink printed other lines than expected"
  exit 1
fi
grep -q "replay: 8 records handed over" "$work/host.err" || { cat "$work/host.err"; exit 1; }
grep -q "1 connection(s), $commands command(s)" "$work/sink.err" || { cat "$work/sink.err"; exit 1; }
echo "replay end to end: $commands commands arrived byte for byte"
