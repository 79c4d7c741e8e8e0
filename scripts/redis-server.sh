#!/usr/bin/env bash
# A private Redis server for the tests: its own folder under build/, listening
# on 127.0.0.1 only, on a free port, with a random password and nothing
# written to disk (no snapshots, no append-only file). The machine's own Redis
# server is never touched. Installs nothing (scripts/install-deps.sh lists
# redis-server, which brings redis-cli).
#
#   redis-server.sh start [DIR]      create DIR on first use, start the server,
#                                    print the connection as export lines
#   redis-server.sh stop [DIR]       shut the server down; DIR keeps its port
#                                    and password for the next start
#   redis-server.sh destroy DIR      shut it down and delete DIR
#   redis-server.sh stop-all [ROOT]  shut down every server under ROOT and
#                                    delete their folders
#
# ROOT is build/redis-test, DIR defaults to ROOT/shared. Tests that need a
# server of their own (to stop and restart it) call this script with a DIR
# under ROOT/instances; a restart keeps the port and the password, so that a
# client finds the server again where it was.
#
# The export lines (also kept in DIR/env) are LARKWAY_TEST_REDIS_HOST, _PORT,
# _PWD, and _SCRIPT and _ROOT for tests that start servers of their own.
set -euo pipefail

script=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
repo=$(cd "$(dirname "$0")/.." && pwd)
root=$repo/build/redis-test

die() { echo "redis-server.sh: $*" >&2; exit 1; }

server_bin=$(command -v redis-server || true)
[[ -x "$server_bin" ]] || server_bin=/usr/bin/redis-server
cli=$(command -v redis-cli || true)

server_pid() {
  local dir=$1 pid
  [[ -f "$dir/redis.pid" ]] || return 1
  pid=$(<"$dir/redis.pid")
  [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null || return 1
  echo "$pid"
}

# The password goes through the environment, not the command line.
rcli() {
  local dir=$1
  shift
  REDISCLI_AUTH=$(<"$dir/password") "$cli" -h 127.0.0.1 -p "$(<"$dir/port")" "$@"
}

answers() { [[ "$(rcli "$1" ping 2>/dev/null)" == "PONG" ]]; }

port_in_use() {
  if command -v ss >/dev/null; then
    [[ -n "$(ss -Hltn "sport = :$1" 2>/dev/null)" ]]
  else
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
  fi
}

pick_port() {
  local p
  for _ in $(seq 100); do
    # Below Linux's ephemeral range (32768 and up), so that no outgoing
    # connection takes the port while a test has its server stopped.
    p=$((20000 + RANDOM % 12000))
    port_in_use "$p" || { echo "$p"; return 0; }
  done
  die "no free port found"
}

write_env() {
  local dir=$1
  {
    echo "export LARKWAY_TEST_REDIS_HOST=127.0.0.1"
    echo "export LARKWAY_TEST_REDIS_PORT=$(<"$dir/port")"
    echo "export LARKWAY_TEST_REDIS_PWD=$(<"$dir/password")"
    echo "export LARKWAY_TEST_REDIS_SCRIPT=$(printf %q "$script")"
    echo "export LARKWAY_TEST_REDIS_ROOT=$(printf %q "$root")"
  } >"$dir/env"
}

write_config() {
  local dir=$1
  cat >"$dir/redis.conf" <<CONF
bind 127.0.0.1
port $(<"$dir/port")
requirepass $(<"$dir/password")
daemonize yes
pidfile $dir/redis.pid
logfile $dir/redis.log
dir $dir
save ""
appendonly no
CONF
}

# Starts redis-server on the port in DIR/port; true once it answers.
launch() {
  local dir=$1
  rm -f "$dir/redis.pid" "$dir/redis.log"
  write_config "$dir"
  # Daemonises itself; nothing of the caller's stays open in it.
  setsid "$server_bin" "$dir/redis.conf" </dev/null >/dev/null 2>&1 || return 1
  for _ in $(seq 100); do
    if answers "$dir" && server_pid "$dir" >/dev/null; then return 0; fi
    # The server gave up (the port was taken meanwhile, say).
    grep -q "aborting\|Fatal error" "$dir/redis.log" 2>/dev/null && return 1
    sleep 0.1
  done
  return 1
}

cmd_start() {
  local dir=${1:-$root/shared}
  [[ -x "$server_bin" && -n "$cli" ]] || die "redis-server and redis-cli are not installed (scripts/install-deps.sh)"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  [[ "$dir" != *[[:space:]]* ]] || die "the folder must not contain blanks: $dir"
  [[ -f "$dir/password" ]] || head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$dir/password"

  if ! server_pid "$dir" >/dev/null || ! answers "$dir"; then
    local started=0
    if [[ -f "$dir/port" ]]; then
      # A restart keeps the port, so that clients find the server again.
      launch "$dir" && started=1
    else
      for _ in 1 2 3 4 5; do
        pick_port >"$dir/port"
        if launch "$dir"; then started=1; break; fi
      done
    fi
    ((started)) || { tail -n 20 "$dir/redis.log" >&2 2>/dev/null || true; die "the server in $dir did not start"; }
  fi
  write_env "$dir"
  cat "$dir/env"
}

cmd_stop() {
  local dir=${1:-$root/shared} pid
  [[ -d "$dir" ]] || return 0
  pid=$(server_pid "$dir") || { rm -f "$dir/redis.pid"; return 0; }
  rcli "$dir" shutdown nosave >/dev/null 2>&1 || kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    if ! kill -0 "$pid" 2>/dev/null; then
      rm -f "$dir/redis.pid"
      return 0
    fi
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  rm -f "$dir/redis.pid"
}

cmd_destroy() {
  local dir=${1:?destroy needs a directory}
  cmd_stop "$dir"
  rm -rf "$dir"
}

cmd_stop_all() {
  local top=${1:-$root} d
  [[ -d "$top" ]] || return 0
  for d in "$top"/instances/*/ "$top"/*/; do
    [[ -f "$d/password" ]] && cmd_destroy "${d%/}"
  done
  rmdir "$top/instances" "$top" 2>/dev/null || true
  return 0
}

case "${1:-}" in
  start) cmd_start "${2:-}" ;;
  stop) cmd_stop "${2:-}" ;;
  destroy) cmd_destroy "${2:-}" ;;
  stop-all) cmd_stop_all "${2:-}" ;;
  *) echo "usage: $0 start|stop [DIR] | destroy DIR | stop-all [ROOT]" >&2; exit 2 ;;
esac
