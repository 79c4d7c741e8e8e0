#!/usr/bin/env bash
# Installs what is needed, builds the library and its tools, and shows the
# library at work: simulated vehicles are handed to it by larkway-host, and
# it forwards their records to larkway-sink, a stand-in upstream server on a
# free loopback port. Needs no database and no Redis server.
#
#   bash scripts/demo.sh             the native Linux library (preset linux)
#   bash scripts/demo.sh --windows   the Windows DLL and programs under Wine (preset windows)
#
# Everything is laid out in build/demo/: the deployment folder (bin/ with the
# library, the configuration above it), the log, and what the sink received.
# LARKWAY_DEMO_BUILD_DIR builds elsewhere than build/<preset>;
# LARKWAY_DEMO_SECONDS sets how long the vehicles drive (10).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

preset=linux
case "${1:-}" in
  "") ;;
  --windows) preset=windows ;;
  -h | --help)
    sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
  *)
    echo "usage: bash scripts/demo.sh [--windows]" >&2
    exit 2
    ;;
esac
duration=${LARKWAY_DEMO_SECONDS:-10}

scripts/install-deps.sh

build=${LARKWAY_DEMO_BUILD_DIR:-$repo/build/$preset}
echo "=== build: preset $preset (the library, larkway-host, larkway-sink, the sample plug-in)"
cmake --preset "$preset" -B "$build" >/dev/null
cmake --build "$build" --target liblarkway_raveder larkway-host larkway-sink example_pack_plugin

demo=$repo/build/demo
if [[ "$preset" == windows ]]; then
  library=liblarkway_raveder.dll
  exe=.exe
  run=("$build/wine-run.sh")
  # Wine sees the machine's files under drive Z:.
  win() { echo "Z:${1//\//\\}"; }
else
  library=liblarkway_raveder.so
  exe=
  run=()
  win() { echo "$1"; }
fi
host=$build/tools/larkway-host$exe
sink=$build/tools/larkway-sink$exe

rm -rf "$demo"
mkdir -p "$demo/bin" "$demo/log"
cp "$build/src/$library" "$build/src/liblarkway_fallback.ini" "$demo/bin/"

echo
echo "=== start larkway-sink (the upstream server) on a free loopback port"
"${run[@]}" "$sink" --port 0 --port-file "$(win "$demo/port")" --count --lines "$(win "$demo/commands.txt")" \
  --exit-when-closed --duration 600 >"$demo/sink-rates.txt" 2>"$demo/sink.txt" &
sink_pid=$!
stop_sink() { kill "$sink_pid" 2>/dev/null || true; }
trap stop_sink EXIT
for _ in $(seq 1200); do
  [[ -s "$demo/port" ]] && break
  kill -0 "$sink_pid" 2>/dev/null || { cat "$demo/sink.txt" >&2; echo "larkway-sink did not start" >&2; exit 1; }
  sleep 0.1
done
port=$(tr -d '\r\n' <"$demo/port")
[[ -n "$port" ]] || { echo "larkway-sink gave no port" >&2; exit 1; }
echo "listening on 127.0.0.1:$port"

# The example configuration, both servers pointed at the sink; a database
# port that is closed, so the library's connection pool stays quiet.
sed "s/^Port=6610/Port=$port/" examples/liblarkway_client.ini >"$demo/liblarkway_client.ini"
printf '[DATABASE]\r\nDBIP=127.0.0.1\r\nDBPORT=1\r\nDBUSR=demo\r\nDBPWD=demo\r\nDBNAME=demo\r\n' >"$demo/database.ini"

echo
echo "=== larkway-host check-config build/demo"
"${run[@]}" "$host" check-config "$(win "$demo")" | tr -d '\r' || true

echo
echo "=== larkway-host simulate: 300 vehicles, one report a second each, for $duration s"
progress=()
[[ -t 2 ]] && progress=(--progress)
"${run[@]}" "$host" simulate --library "$(win "$demo/bin/$library")" --log-dir "$(win "$demo/log")" \
  --vehicles 300 --interval 1 --duration "$duration" "${progress[@]}" >"$demo/library-console.txt"

# The sink ends by itself once the library has closed its connections.
for _ in $(seq 300); do
  kill -0 "$sink_pid" 2>/dev/null || break
  sleep 0.1
done
stop_sink
wait "$sink_pid" 2>/dev/null || true
trap - EXIT

echo
echo "=== what the upstream server received (first commands; \\r is a carriage return)"
head -n 6 "$demo/commands.txt"
echo "..."
grep -v '^pos;' "$demo/commands.txt" | head -n 6 || true
echo
echo "=== commands per second at the server"
tr -d '\r' <"$demo/sink-rates.txt" | awk '$2 != 0'
echo
tr -d '\r' <"$demo/sink.txt"
echo "(records of V00001-V00010 go to the first server that serves them, [Template], which sends no port"
echo " data: those port-data records are not forwarded; see SendToAllSubscribedServers)"
echo
echo "=== files"
echo "commands received:  $demo/commands.txt ($(wc -l <"$demo/commands.txt") lines)"
echo "library log:        $(find "$demo/log" -name '*.txt' | head -n 1)"
echo "library console:    $demo/library-console.txt"
echo "deployment folder:  $demo (liblarkway_client.ini, database.ini, bin/)"
