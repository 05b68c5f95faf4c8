#!/usr/bin/env bash
# Adoption and report load: N simulated devices adopted one after another,
# then each reports "info" twice a second to the service while front ends
# (one never reading) listen on the event socket. Prints adoption times,
# publish -> "DEVICE_UPDATED" latency beside the broker's own publish ->
# delivery latency of the same reports, their ratio and the service's
# resident memory; exits 1 when a front end lost or reordered a device's
# updates. Runs inside a throwaway network namespace with PostgreSQL and
# mosquitto of its own.
#
#   bench/adoption_load/run.sh [--devices 200] [--seconds 30] [--clients 50] [--build build-dbench]
#
# A brief run (what scripts/test.sh does with the test build):
#   bench/adoption_load/run.sh --devices 20 --seconds 5 --build build
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
cd "$repo"

devices=200 seconds=30 clients=50 build=build-dbench
while [[ $# -gt 0 ]]; do
  case "$1" in
    --devices) devices=$2 ;;
    --seconds) seconds=$2 ;;
    --clients) clients=$2 ;;
    --build) build=$2 ;;
    *) echo "usage: $0 [--devices N] [--seconds S] [--clients C] [--build DIR]" >&2; exit 2 ;;
  esac
  shift 2
done

if [[ -z "${ADOPTION_LOAD_NETNS:-}" ]]; then
  if [[ ! -x "$build/src/cmd/tavri-play" || ! -x "$build/tools/device-sim/device-sim" ||
    ! -x "$build/tools/console-sim/console-sim" ]]; then
    scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=Release -DTAVRI_BENCH=ON -DTAVRI_TESTS=OFF
  fi
  export ADOPTION_LOAD_NETNS=1
  status=0
  scripts/netns-run.sh bash "$0" --devices "$devices" --seconds "$seconds" --clients "$clients" \
    --build "$build" || status=$?
  [[ $status -eq 77 ]] && echo "adoption_load: needs network namespaces; skipped" >&2
  exit "$status"
fi
[[ -n "${TAVRI_NETNS:-}" && "$(ip netns identify $$ 2>/dev/null)" == "$TAVRI_NETNS" ]] ||
  { echo "adoption_load: not inside the namespace of scripts/netns-run.sh" >&2; exit 1; }
build=$(cd "$build" && pwd)

# The console's address facing the devices: a second address on the
# namespace's loopback (device-sim dials 127.0.0.1 instead).
ip addr add 10.77.0.1/24 dev lo

work=$(mktemp -d /tmp/tavri-adoption-load.XXXXXX)
export TAVRI_SERVICES_DIR=$work/services
status=1
cleanup() {
  scripts/services.sh stop >/dev/null 2>&1 || true
  if [[ $status -eq 0 ]]; then rm -rf "$work"; else echo "adoption_load: logs in $work" >&2; fi
}
trap cleanup EXIT
scripts/services.sh start >/dev/null
# Hundreds of devices each hold a broker connection and a call-back socket.
ulimit -n 65536 2>/dev/null || true
status=0
/usr/bin/python3 "$here/adoption_load.py" "$repo" "$build" "$work" "$TAVRI_SERVICES_DIR/services.env" \
  "$devices" "$seconds" "$clients" || status=$?
exit $status
