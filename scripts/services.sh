#!/usr/bin/env bash
# Throwaway PostgreSQL 15 and mosquitto on 127.0.0.1, on free ports.
#   scripts/services.sh start   start both, write the env file
#   scripts/services.sh stop    stop exactly the processes started, remove their files
#   scripts/services.sh env     print the env file's path
# TAVRI_SERVICES_DIR chooses where the env file lives (default: <repo>/.services).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
state_dir=${TAVRI_SERVICES_DIR:-$repo/.services}
env_file=$state_dir/services.env
pg_bin=/usr/lib/postgresql/15/bin

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_port() { # port seconds
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

alive() { [[ -n "${1:-}" ]] && kill -0 "$1" 2>/dev/null; }

start() {
  if [[ -f "$env_file" ]]; then
    # shellcheck disable=SC1090
    source "$env_file"
    if alive "${TAVRI_PG_PID:-}" && alive "${TAVRI_MQTT_PID:-}"; then
      echo "services: already running ($env_file)"
      return 0
    fi
    stop
  fi
  "$here/install-deps.sh"
  mkdir -p "$state_dir"

  local tmp pg_port mqtt_port password
  tmp=$(mktemp -d /tmp/tavri-services.XXXXXX)
  chmod 755 "$tmp"
  mkdir -p "$tmp/pg" "$tmp/pgsock" "$tmp/mqtt"
  chown postgres:postgres "$tmp/pg" "$tmp/pgsock"
  chown mosquitto: "$tmp/mqtt" 2>/dev/null || chmod 777 "$tmp/mqtt"
  pg_port=$(free_port)
  mqtt_port=$(free_port)
  password=$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')

  # PostgreSQL: password login over TCP, trust only on the private socket.
  printf '%s\n' "$password" > "$tmp/pg/.pw"
  chown postgres "$tmp/pg/.pw"
  chmod 600 "$tmp/pg/.pw"
  runuser -u postgres -- "$pg_bin/initdb" -D "$tmp/pg/data" -U postgres --pwfile="$tmp/pg/.pw" \
    --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --no-instructions >"$tmp/initdb.log" 2>&1 ||
    { cat "$tmp/initdb.log" >&2; exit 1; }
  rm -f "$tmp/pg/.pw"
  runuser -u postgres -- "$pg_bin/pg_ctl" -D "$tmp/pg/data" -l "$tmp/pg/postgres.log" -w -t 30 start \
    -o "-c listen_addresses=127.0.0.1 -p $pg_port -c unix_socket_directories=$tmp/pgsock -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
    >/dev/null || { cat "$tmp/pg/postgres.log" >&2; exit 1; }
  local pg_pid
  pg_pid=$(head -1 "$tmp/pg/data/postmaster.pid")
  runuser -u postgres -- "$pg_bin/psql" -h "$tmp/pgsock" -p "$pg_port" -U postgres -qAt \
    -c "CREATE DATABASE tavri" >/dev/null

  # mosquitto: anonymous clients on loopback, no persistence.
  cat > "$tmp/mqtt/mosquitto.conf" <<CONF
listener $mqtt_port 127.0.0.1
allow_anonymous true
persistence false
log_dest file $tmp/mqtt/mosquitto.log
CONF
  mosquitto -c "$tmp/mqtt/mosquitto.conf" >/dev/null 2>&1 &
  local mqtt_pid=$!
  wait_port "$mqtt_port" 10 || { echo "services: mosquitto did not start" >&2; cat "$tmp/mqtt/mosquitto.log" >&2 || true; exit 1; }

  umask 077
  cat > "$env_file" <<ENV
TAVRI_PG_HOST=127.0.0.1
TAVRI_PG_PORT=$pg_port
TAVRI_PG_USER=postgres
TAVRI_PG_PASSWORD=$password
TAVRI_PG_DB=tavri
TAVRI_MQTT_HOST=127.0.0.1
TAVRI_MQTT_PORT=$mqtt_port
TAVRI_PG_PID=$pg_pid
TAVRI_MQTT_PID=$mqtt_pid
TAVRI_SERVICES_TMP=$tmp
ENV
  echo "services: postgres on 127.0.0.1:$pg_port, mosquitto on 127.0.0.1:$mqtt_port ($env_file)"
}

stop_pid() { # pid signal
  alive "$1" || return 0
  kill -"$2" "$1" 2>/dev/null || true
  local i
  for ((i = 0; i < 100; i++)); do alive "$1" || return 0; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
}

stop() {
  [[ -f "$env_file" ]] || { echo "services: not running"; return 0; }
  # shellcheck disable=SC1090
  source "$env_file"
  # The cluster may have been restarted (tests do): its current postmaster is
  # the one named in its pid file.
  local pg_pid=${TAVRI_PG_PID:-}
  local pid_file=${TAVRI_SERVICES_TMP:-/nonexistent}/pg/data/postmaster.pid
  [[ -f "$pid_file" ]] && pg_pid=$(head -1 "$pid_file")
  stop_pid "${TAVRI_MQTT_PID:-}" TERM
  stop_pid "$pg_pid" INT  # fast shutdown
  [[ "${TAVRI_SERVICES_TMP:-}" == /tmp/tavri-services.* ]] && rm -rf "$TAVRI_SERVICES_TMP"
  rm -f "$env_file"
  echo "services: stopped"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  env) echo "$env_file" ;;
  *) echo "usage: $0 start|stop|env" >&2; exit 2 ;;
esac
