#!/usr/bin/env bash
# Builds the service and runs it in the foreground with throwaway PostgreSQL
# and mosquitto, development certificates and simulated devices. Discovery
# multicasts on every interface, so everything runs inside a throwaway network
# namespace; `scripts/dev-shell` opens a shell in it (curl localhost:8089/api/v1/info).
# Ctrl-C stops everything this script started.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

if [[ -z "${TAVRI_NETNS:-}" ]]; then
  scripts/install-deps.sh
  scripts/build.sh build-run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRI_TESTS=OFF
  status=0
  scripts/netns-run.sh "$0" "$@" || status=$?
  if [[ $status -ne 77 ]]; then exit "$status"; fi
  # No network namespaces here: run without discovery and without devices.
  echo "run: no network namespace available; starting with adoption disabled" >&2
  export TAVRI_NETNS=none
fi

bin=build-run/src/cmd/tavri-play
sim=build-run/tools/device-sim/device-sim
export TAVRI_SERVICES_DIR="$repo/.services-run"
mkdir -p dev
echo "$TAVRI_NETNS" > dev/netns
sim_pid=""
cleanup() {
  [[ -n "$sim_pid" ]] && kill "$sim_pid" 2>/dev/null || true
  scripts/services.sh stop >/dev/null || true
  rm -f dev/netns
}
trap cleanup EXIT
scripts/services.sh start
# shellcheck disable=SC1091
source "$TAVRI_SERVICES_DIR/services.env"

# Development certificates for the public server, made once.
mkdir -p dev/certs
if [[ ! -f dev/certs/root.key ]]; then
  "$bin" certs -o dev/certs
fi
if [[ ! -f dev/certs/server.key ]]; then
  "$bin" certs intermediate -o dev/certs -n server --rootkey root.key --rootcert root.cert \
    --dns localhost --dns tavri-play.local
fi

# The configuration, with this run's database and broker.
adoption=true
[[ "$TAVRI_NETNS" == none ]] && adoption=false
(umask 077 && /usr/bin/python3 - "$TAVRI_PG_PORT" "$TAVRI_PG_PASSWORD" "$TAVRI_MQTT_PORT" "$adoption" > dev/config.json) <<'PY'
import json, sys
cfg = json.load(open("configs/config.json"))
cfg["database"].update(port=int(sys.argv[1]), password=sys.argv[2])
cfg["mqtt"]["host"] = "tcp://127.0.0.1:%s" % sys.argv[3]
cfg["adoption"]["enable"] = sys.argv[4] == "true"
json.dump(cfg, sys.stdout, indent=2)
PY

if [[ "$adoption" == true ]]; then
  "$sim" --count 3 &
  sim_pid=$!
  echo "run: device-sim answers discovery as 3 devices on 127.0.0.10-12"
  echo "run: in network namespace $TAVRI_NETNS; scripts/dev-shell opens a shell there"
fi
echo "run: tavri-play -c dev/config.json (logs in dev/logs; Ctrl-C stops)"
"$bin" -c dev/config.json &
svc_pid=$!
# Ctrl-C or a TERM to this script reaches the service, which stops cleanly;
# the clean-up above runs once it has ended.
trap 'kill -TERM "$svc_pid" 2>/dev/null || true' INT TERM
while kill -0 "$svc_pid" 2>/dev/null; do
  wait "$svc_pid" || true
done
wait "$svc_pid"  # the service's own exit status
