#!/usr/bin/env bash
# Runs the radar's namespace test inside a throwaway network namespace, with a
# PostgreSQL of its own started there (the host's loopback is not reachable
# from inside). Exit 77: no namespaces here.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../../.." && pwd)
bin=$1
exec "$repo/scripts/netns-run.sh" bash -c '
  set -euo pipefail
  export TAVRI_SERVICES_DIR=$(mktemp -d /tmp/tavri-radar-netns.XXXXXX)
  export TAVRI_SERVICES_ENV=$TAVRI_SERVICES_DIR/services.env
  trap "\"$1\"/scripts/services.sh stop >/dev/null; rm -rf \"$TAVRI_SERVICES_DIR\"" EXIT
  "$1"/scripts/services.sh start >/dev/null
  "$2"
' radar-netns "$repo" "$bin"
