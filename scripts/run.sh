#!/usr/bin/env bash
# Builds the service and runs it in the foreground with throwaway PostgreSQL
# and mosquitto, development certificates and simulated devices. Discovery
# multicasts on every interface, so everything runs inside a throwaway network
# namespace; `scripts/dev-shell` opens a shell in it (curl localhost:8089/api/v1/info).
# Ctrl-C, or a TERM or HUP to this script alone (a supervisor, `timeout`),
# stops everything this script started.
#
# TAVRI_RUN_DIR     where the run keeps its files (default: dev): the namespace
#                   name, configuration, certificates, logs and, when set, the
#                   services' state (otherwise .services-run)
# TAVRI_RUN_BUILD   use the binaries of this existing build directory instead
#                   of building build-run
# TAVRI_RUN_DEVICES how many devices device-sim plays (3)
# TAVRI_RUN_ADOPT   once the service runs, adopt the discovered devices, group
#                   them and name the space through the REST API (1; 0: no)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

run_dir=${TAVRI_RUN_DIR:-dev}
build=${TAVRI_RUN_BUILD:-build-run}
devices=${TAVRI_RUN_DEVICES:-3}

if [[ -z "${TAVRI_NETNS:-}" ]]; then
  # Each long step runs in a session of its own, so a signal meant for the
  # caller's process group (`timeout` sends one) cannot cut it off half-way;
  # this script passes INT, TERM and HUP on as TERM and waits for the step.
  step_pid=""
  step_group=false  # the build: stop its whole group (cmake, ninja)
  stopping=false
  stop_step() {
    stopping=true
    [[ -n "$step_pid" ]] || return 0
    if $step_group; then
      kill -TERM -- "-$step_pid" 2>/dev/null || true
    else
      kill -TERM "$step_pid" 2>/dev/null || true
    fi
  }
  run_step() { # group(true|false) command...
    step_group=$1
    shift
    setsid "$@" &
    step_pid=$!
    if $stopping; then stop_step; fi
    local status=0
    while true; do
      status=0
      wait "$step_pid" || status=$?
      kill -0 "$step_pid" 2>/dev/null || break
    done
    step_pid=""
    return "$status"
  }
  trap stop_step INT TERM HUP

  scripts/install-deps.sh
  if $stopping; then exit 143; fi
  if [[ -z "${TAVRI_RUN_BUILD:-}" ]]; then
    run_step true scripts/build.sh build-run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRI_TESTS=OFF || exit $?
    if $stopping; then exit 143; fi
  fi
  status=0
  run_step false scripts/netns-run.sh "$0" "$@" || status=$?
  if [[ $status -ne 77 ]] || $stopping; then exit "$status"; fi
  trap - INT TERM HUP
  # No network namespaces here: run without discovery and without devices.
  echo "run: no network namespace available; starting with adoption disabled" >&2
  export TAVRI_NETNS=none
fi

bin=$build/src/cmd/tavri-play
sim=$build/tools/device-sim/device-sim
mkdir -p "$run_dir"
if [[ -n "${TAVRI_RUN_DIR:-}" ]]; then
  TAVRI_SERVICES_DIR="$(cd "$run_dir" && pwd)/services"
  export TAVRI_SERVICES_DIR
else
  export TAVRI_SERVICES_DIR="$repo/.services-run"
fi
echo "$TAVRI_NETNS" > "$run_dir/netns"

# A signal before the service runs ends the script at the next step (the
# step in progress, e.g. starting the databases, is completed first, so the
# clean-up knows what to stop); once it runs, the service is told to stop.
svc_pid=""
on_signal() {
  if [[ -z "$svc_pid" ]]; then exit 143; fi
  kill -TERM "$svc_pid" 2>/dev/null || true
}
# The service and device-sim first (the service still talks to the database
# and the broker), then the services.
cleanup() {
  local pids
  pids=$(jobs -p)
  if [[ -n "$pids" ]]; then
    # shellcheck disable=SC2086
    kill -TERM $pids 2>/dev/null || true
    # shellcheck disable=SC2086
    wait $pids 2>/dev/null || true
  fi
  scripts/services.sh stop >/dev/null || true
  rm -f "$run_dir/netns"
}
trap on_signal INT TERM HUP
trap cleanup EXIT
scripts/services.sh start
# shellcheck disable=SC1091
source "$TAVRI_SERVICES_DIR/services.env"

# Development certificates for the public server, made once.
mkdir -p "$run_dir/certs"
if [[ ! -f "$run_dir/certs/root.key" ]]; then
  "$bin" certs -o "$run_dir/certs"
fi
if [[ ! -f "$run_dir/certs/server.key" ]]; then
  "$bin" certs intermediate -o "$run_dir/certs" -n server --rootkey root.key --rootcert root.cert \
    --dns localhost --dns tavri-play.local
fi

# The key sealing the devices' SSH passwords at rest, made once (64 hex digits).
mkdir -p "$run_dir/keys"
if [[ ! -s "$run_dir/keys/device-password.key" ]]; then
  (umask 077 && openssl rand -hex 32 > "$run_dir/keys/device-password.key")
fi

# The simulated devices' factory login (the family's is two lower-case
# letters, the same for user and password); the service is configured with it.
if [[ ! -s "$run_dir/keys/factory-login" ]]; then
  (umask 077 && /usr/bin/python3 -c 'import secrets, string; print("".join(secrets.choice(string.ascii_lowercase) for _ in range(2)))' \
    > "$run_dir/keys/factory-login")
fi

# console-sim plays the console core; its ports go into the configuration.
"$build/tools/console-sim/console-sim" --port 0 --grpc-port 0 --control-port 0 > "$run_dir/console-sim.ready" &
for _ in $(seq 100); do
  grep -q ready "$run_dir/console-sim.ready" && break
  sleep 0.1
done
read -r velmo_port grpc_port control_port < <(sed -n \
  's/.*port=\([0-9]*\) grpc=\([0-9]*\) control=\([0-9]*\).*/\1 \2 \3/p' "$run_dir/console-sim.ready")
[[ -n "${control_port:-}" ]] || { echo "run: console-sim did not start" >&2; exit 1; }
echo "run: console-sim plays the console core on 127.0.0.1:$velmo_port (gRPC $grpc_port, control API $control_port)"

# firmware-sim plays the maker's release and download servers (TLS with the
# development server certificate, trusted through tls.caFile); analytics-sim
# the trace and crash-report services.
"$build/tools/firmware-sim/firmware-sim" --host 127.0.0.1 --port 0 --control-port 0 \
  --cert "$run_dir/certs/server.cert" --key "$run_dir/certs/server.key" --public-host localhost \
  --releases tools/firmware-sim/releases.example.json > "$run_dir/firmware-sim.ready" &
"$build/tools/analytics-sim/analytics-sim" --dev-port 0 --prod-port 0 --control-port 0 \
  > "$run_dir/analytics-sim.ready" &
"$build/tools/speech-sim/speech-sim" --host 127.0.0.1 --cert "$run_dir/certs/server.cert" \
  --key "$run_dir/certs/server.key" > "$run_dir/speech-sim.ready" &
for _ in $(seq 100); do
  grep -q ready "$run_dir/firmware-sim.ready" && grep -q ready "$run_dir/analytics-sim.ready" &&
    grep -q ready "$run_dir/speech-sim.ready" && break
  sleep 0.1
done
read -r speech_port < <(sed -n 's/.*ready port=\([0-9]*\).*/\1/p' "$run_dir/speech-sim.ready")
read -r fw_port fw_control < <(sed -n 's/.*port=\([0-9]*\) control=\([0-9]*\).*/\1 \2/p' "$run_dir/firmware-sim.ready")
read -r trace_dev trace_prod trace_control < <(sed -n \
  's/.*dev=\([0-9]*\) prod=\([0-9]*\) control=\([0-9]*\).*/\1 \2 \3/p' "$run_dir/analytics-sim.ready")
[[ -n "${fw_control:-}" && -n "${trace_control:-}" && -n "${speech_port:-}" ]] || { echo "run: firmware-sim, analytics-sim or speech-sim did not start" >&2; exit 1; }
echo "run: firmware-sim serves releases on localhost:$fw_port (control API $fw_control)"
echo "run: speech-sim speaks alarm texts on localhost:$speech_port"
echo "run: analytics-sim takes traces on 127.0.0.1:$trace_dev (dev) and :$trace_prod (control API $trace_control)"

# The configuration, with this run's database, broker, console core and
# simulators; its dev/ paths follow the run directory.
adoption=true
[[ "$TAVRI_NETNS" == none ]] && adoption=false
(umask 077 && /usr/bin/python3 - "$TAVRI_PG_PORT" "$TAVRI_PG_PASSWORD" "$TAVRI_MQTT_PORT" "$adoption" "$run_dir" \
  "$velmo_port" "$grpc_port" "$run_dir/keys/factory-login" "$fw_port" "$trace_dev" "$trace_prod" "$speech_port" \
  > "$run_dir/config.json") <<'PY'
import json, os, sys
cfg = json.load(open("configs/config.json"))
fw = "localhost:%s" % sys.argv[9]
cfg["firmware"].update(metadataHost=fw, downloadHost=fw, sku={
    "fen": {"product": "FEN", "platform": "fen", "constraint": ">=4.1.0, <5.0.0"},
    "tpl-port": {"product": "TPL-PORT", "platform": "tpl-port", "constraint": ">=2.0.0, <3.0.0"}})
cfg["tls"] = {"caFile": "dev/certs/root.cert"}
dev, prod = "http://127.0.0.1:%s" % sys.argv[10], "http://127.0.0.1:%s" % sys.argv[11]
cfg["analytics"].update(traceDevURL=dev, crashDevURL=dev, traceURL=prod, crashURL=prod)
speech = "localhost:%s" % sys.argv[12]
cfg["tts"].update(productionHost=speech, stagingHost=speech)
login = open(sys.argv[8]).read().strip()
cfg["adoption"].update(defaultDeviceUsername=login, defaultDevicePassword=login)
cfg["database"].update(port=int(sys.argv[1]), password=sys.argv[2])
cfg["mqtt"]["host"] = "tcp://127.0.0.1:%s" % sys.argv[3]
cfg["adoption"]["enable"] = sys.argv[4] == "true"
cfg["velmo"].update(host="127.0.0.1:%s" % sys.argv[6], grpcAddress="127.0.0.1:%s" % sys.argv[7])
def relocate(v):
    if isinstance(v, dict):
        return {k: relocate(x) for k, x in v.items()}
    if isinstance(v, list):
        return [relocate(x) for x in v]
    if isinstance(v, str) and v.startswith("dev/"):
        return sys.argv[5].rstrip("/") + v[3:]
    return v
cfg = relocate(cfg)
# The album-art route serves only an existing directory.
os.makedirs(cfg["albumart"]["folder"], exist_ok=True)
json.dump(cfg, sys.stdout, indent=2)
PY

if [[ "$adoption" == true ]]; then
  # The service names its own addresses outside 127.0.0.0/8 to an adopting
  # device. The namespace has only loopback, so loopback gets one more (it
  # stays inside the namespace); device-sim calls back to 127.0.0.1 instead.
  ip addr replace 10.77.0.1/24 dev lo
  "$sim" --count "$devices" --factory-user "$(cat "$run_dir/keys/factory-login")" \
    --factory-password-file "$run_dir/keys/factory-login" --mqtt-url "tcp://127.0.0.1:$TAVRI_MQTT_PORT" \
    --callback-host 127.0.0.1 > "$run_dir/device-sim.out" &
  for _ in $(seq 100); do
    grep -q "ready" "$run_dir/device-sim.out" 2>/dev/null && break
    sleep 0.1
  done
  cat "$run_dir/device-sim.out"
  echo "run: device-sim answers discovery as $devices devices from 127.0.0.10 on"
  echo "run: in network namespace $TAVRI_NETNS; scripts/dev-shell opens a shell there"
fi
echo "run: tavri-play -c $run_dir/config.json (logs in $run_dir/logs; Ctrl-C stops)"
"$bin" -c "$run_dir/config.json" &
svc_pid=$!

# The road of the devices through the REST API alone: every discovered device
# is adopted, calls back, reports online and is shown CONNECTED; the three
# first are grouped, the group's volume set, the group renamed and deleted;
# the space is named and given a backup schedule.
road() {
  # A step that fails is reported and the road goes on (the script runs with -e).
  set +e
  local api=http://localhost:8089/api/v1 ids="" id state connected=()
  json() { /usr/bin/python3 -c "import json, sys; d = json.load(sys.stdin)['data']; $1" 2>/dev/null || true; }
  for _ in $(seq 120); do
    ids=$(curl -sf "$api/devices?state=ready" | json 'print(" ".join(x["id"] for x in d if x["state"] == "READY_TO_ADD"))')
    [[ $(wc -w <<<"$ids") -ge $devices ]] && break
    sleep 1
  done
  [[ -n "$ids" ]] || { echo "run: no device was discovered" >&2; return; }
  for id in $ids; do
    echo "run: adopting $id: POST $api/devices -> $(curl -s -o /dev/null -w '%{http_code}' \
      -X POST "$api/devices" -d "{\"id\":\"$id\"}")"
    for _ in $(seq 60); do
      state=$(curl -sf "$api/devices/$id" | json 'print(d["state"], d["name"], d["mac"])')
      [[ "$state" == CONNECTED* ]] && break
      sleep 1
    done
    echo "run: device $id is now: ${state:-unknown}"
    [[ "$state" == CONNECTED* ]] && connected+=("\"$id\"")
  done
  if [[ ${#connected[@]} -ge 1 ]]; then
    local members group
    members=$(IFS=,; echo "${connected[*]:0:3}")
    group=$(curl -s -X POST "$api/groups" -d "{\"name\":\"Lobby\",\"devices\":[$members]}" | json 'print(d["id"])')
    echo "run: group Lobby of ${#connected[@]} device(s) (max 3): POST $api/groups -> ${group:-failed}"
    if [[ -n "$group" ]]; then
      echo "run: group volume 35: PATCH $api/groups/$group/actions/volume -> $(curl -s -o /dev/null -w '%{http_code}' \
        -X PATCH "$api/groups/$group/actions/volume" -d '{"volume":35,"info_sync":true}')"
      echo "run: renamed to Hall: PATCH $api/groups/$group -> $(curl -s -o /dev/null -w '%{http_code}' \
        -X PATCH "$api/groups/$group" -d '{"name":"Hall"}')"
      echo "run: deleted: DELETE $api/groups/$group -> $(curl -s -o /dev/null -w '%{http_code}' \
        -X DELETE "$api/groups/$group")"
    fi
  fi
  echo "run: space named: POST $api/space -> $(curl -s -o /dev/null -w '%{http_code}' \
    -X POST "$api/space" -d '{"space_name":"Head office"}')"
  echo "run: weekly backups: PATCH $api/space -> $(curl -s -X PATCH "$api/space" \
    -d '{"recovery_settings":{"enabled":true,"max_amt":5,"repeat":"weekly","days":"mon,fri","time":"03:30"}}')"
  echo "run: the devices stay adopted; GET $api/devices lists them, DELETE $api/devices/<id> forgets one"
}
if [[ "$adoption" == true && "${TAVRI_RUN_ADOPT:-1}" != 0 ]]; then
  road &
fi
while kill -0 "$svc_pid" 2>/dev/null; do
  wait "$svc_pid" || true
done
wait "$svc_pid"  # the service's own exit status
