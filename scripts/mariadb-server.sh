#!/usr/bin/env bash
# A private MariaDB server for the tests: its own data directory under build/,
# its own socket and pid file, listening on 127.0.0.1 only, on a free port.
# The machine's own MySQL/MariaDB server is never touched. Installs nothing
# (scripts/install-deps.sh lists mariadb-server).
#
#   mariadb-server.sh start [DIR]      create DIR on first use, start the server,
#                                      print the connection as export lines
#   mariadb-server.sh stop [DIR]       shut the server down, keep its data
#   mariadb-server.sh destroy DIR      shut it down and delete DIR
#   mariadb-server.sh stop-all [ROOT]  stop every server under ROOT and delete
#                                      the per-test ones under ROOT/instances
#
# ROOT is build/mariadb-test, DIR defaults to ROOT/shared. Tests that need a
# server of their own (to stop and restart it) call this script with a DIR
# under ROOT/instances; a restart keeps the port, the user and the data.
#
# Each server has the user "larkway" (random password, all privileges) and the
# database "larkway_test" with the table qmx_dev (idno, name) and the view
# qmx_dev_view over it. The export lines (also kept in DIR/env) are
# LARKWAY_TEST_MYSQL_HOST, _PORT, _USER, _PWD, _DB, and _SCRIPT and _ROOT for
# tests that start servers of their own.
set -euo pipefail

script=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
repo=$(cd "$(dirname "$0")/.." && pwd)
root=$repo/build/mariadb-test

die() { echo "mariadb-server.sh: $*" >&2; exit 1; }

mariadbd_bin=$(command -v mariadbd || command -v mysqld || true)
[[ -x "$mariadbd_bin" ]] || mariadbd_bin=/usr/sbin/mariadbd
install_db=$(command -v mariadb-install-db || command -v mysql_install_db || true)
client=$(command -v mariadb || command -v mysql || true)
admin=$(command -v mariadb-admin || command -v mysqladmin || true)

run_user=$(id -un)

server_pid() {
  local dir=$1 pid
  [[ -f "$dir/mysqld.pid" ]] || return 1
  pid=$(<"$dir/mysqld.pid")
  [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null || return 1
  echo "$pid"
}

answers() { "$admin" --no-defaults --socket="$1/mysqld.sock" -uroot --connect-timeout=2 ping >/dev/null 2>&1; }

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
    echo "export LARKWAY_TEST_MYSQL_HOST=127.0.0.1"
    echo "export LARKWAY_TEST_MYSQL_PORT=$(<"$dir/port")"
    echo "export LARKWAY_TEST_MYSQL_USER=larkway"
    echo "export LARKWAY_TEST_MYSQL_PWD=$(<"$dir/password")"
    echo "export LARKWAY_TEST_MYSQL_DB=larkway_test"
    echo "export LARKWAY_TEST_MYSQL_SCRIPT=$(printf %q "$script")"
    echo "export LARKWAY_TEST_MYSQL_ROOT=$(printf %q "$root")"
  } >"$dir/env"
}

# Starts mariadbd on the port in DIR/port; true once it answers.
launch() {
  local dir=$1 port
  port=$(<"$dir/port")
  rm -f "$dir/mysqld.sock" "$dir/mysqld.pid"
  setsid "$mariadbd_bin" --no-defaults \
    --datadir="$dir/data" --socket="$dir/mysqld.sock" --pid-file="$dir/mysqld.pid" --tmpdir="$dir/tmp" \
    --port="$port" --bind-address=127.0.0.1 --skip-name-resolve --user="$run_user" \
    --log-error="$dir/mysqld.log" --skip-log-bin --innodb-buffer-pool-size=16M \
    --innodb-log-file-size=8M --max-connections=500 \
    </dev/null >/dev/null 2>&1 &
  local launcher=$!
  for _ in $(seq 600); do
    if answers "$dir" && server_pid "$dir" >/dev/null; then return 0; fi
    # The server ended (a port taken meanwhile, a broken data directory).
    if ! kill -0 "$launcher" 2>/dev/null && ! server_pid "$dir" >/dev/null; then return 1; fi
    sleep 0.1
  done
  return 1
}

cmd_start() {
  local dir=${1:-$root/shared}
  [[ -n "$install_db" && -n "$client" && -n "$admin" ]] || die "MariaDB server programs not installed (scripts/install-deps.sh)"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  # Each instance has its own temporary folder: instances created at the same
  # time must not share temporary tables in the system's /tmp.
  mkdir -p "$dir/tmp"
  if [[ ! -d "$dir/data/mysql" ]]; then
    local installed=0
    for _ in 1 2; do
      rm -rf "$dir/data"
      if "$install_db" --no-defaults --datadir="$dir/data" --user="$run_user" --tmpdir="$dir/tmp" \
        --auth-root-authentication-method=normal --skip-test-db --skip-name-resolve \
        --innodb-log-file-size=8M >"$dir/install.log" 2>&1; then
        installed=1
        break
      fi
    done
    ((installed)) || { cat "$dir/install.log" >&2; die "creating the data directory in $dir failed"; }
  fi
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
    ((started)) || { tail -n 20 "$dir/mysqld.log" >&2 2>/dev/null || true; die "the server in $dir did not start"; }
  fi

  local pwd
  pwd=$(<"$dir/password")
  "$client" --no-defaults --socket="$dir/mysqld.sock" -uroot <<SQL
CREATE USER IF NOT EXISTS 'larkway'@'%' IDENTIFIED BY '$pwd';
ALTER USER 'larkway'@'%' IDENTIFIED BY '$pwd';
GRANT ALL PRIVILEGES ON *.* TO 'larkway'@'%';
CREATE DATABASE IF NOT EXISTS larkway_test CHARACTER SET utf8mb4;
CREATE TABLE IF NOT EXISTS larkway_test.qmx_dev (
  idno VARCHAR(64) NOT NULL PRIMARY KEY,
  name VARCHAR(100) NULL
) CHARACTER SET utf8mb4;
CREATE OR REPLACE VIEW larkway_test.qmx_dev_view AS SELECT idno, name FROM larkway_test.qmx_dev;
SQL
  write_env "$dir"
  cat "$dir/env"
}

cmd_stop() {
  local dir=${1:-$root/shared} pid
  [[ -d "$dir" ]] || return 0
  pid=$(server_pid "$dir") || return 0
  "$admin" --no-defaults --socket="$dir/mysqld.sock" -uroot shutdown >/dev/null 2>&1 || kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 300); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

cmd_destroy() {
  local dir=${1:?destroy needs a directory}
  cmd_stop "$dir"
  rm -rf "$dir"
}

cmd_stop_all() {
  local top=${1:-$root} d
  [[ -d "$top" ]] || return 0
  for d in "$top"/instances/*/; do
    [[ -d "$d" ]] && cmd_destroy "${d%/}"
  done
  for d in "$top"/*/; do
    [[ -d "$d/data" ]] && cmd_stop "${d%/}"
  done
  return 0
}

case "${1:-}" in
  start) cmd_start "${2:-}" ;;
  stop) cmd_stop "${2:-}" ;;
  destroy) cmd_destroy "${2:-}" ;;
  stop-all) cmd_stop_all "${2:-}" ;;
  *) echo "usage: $0 start|stop [DIR] | destroy DIR | stop-all [ROOT]" >&2; exit 2 ;;
esac
