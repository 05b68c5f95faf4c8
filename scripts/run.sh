#!/usr/bin/env bash
# Builds the service and runs it in the foreground with throwaway PostgreSQL
# and mosquitto, using configs/config.json with the connection settings of
# those servers filled in. Ctrl-C stops everything this script started.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

scripts/install-deps.sh
scripts/build.sh build-run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRI_TESTS=OFF
bin=build-run/src/cmd/tavri-play

export TAVRI_SERVICES_DIR="$repo/.services-run"
scripts/services.sh start
trap 'scripts/services.sh stop' EXIT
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
mkdir -p dev
(umask 077 && /usr/bin/python3 - "$TAVRI_PG_PORT" "$TAVRI_PG_PASSWORD" "$TAVRI_MQTT_PORT" > dev/config.json) <<'PY'
import json, sys
cfg = json.load(open("configs/config.json"))
cfg["database"].update(port=int(sys.argv[1]), password=sys.argv[2])
cfg["mqtt"]["host"] = "tcp://127.0.0.1:%s" % sys.argv[3]
json.dump(cfg, sys.stdout, indent=2)
PY

echo "run: tavri-play -c dev/config.json (logs in dev/logs; Ctrl-C stops)"
"$bin" -c dev/config.json
