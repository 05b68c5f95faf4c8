#!/usr/bin/env bash
# Firmware delivery to N devices at once: the service with an empty cache
# (one upstream download from firmware-sim streamed to all), with a warm
# cache, and nginx serving the same image over TLS with the same certificate.
# Prints aggregate MB/s per round and medians, warm/nginx and empty/nginx,
# the upstream GETs of each empty-cache phase and the service's resident
# memory. Exits 1 only when a body was wrong, an empty-cache phase did not
# make exactly one upstream GET, or the stack did not start. Everything runs
# on 127.0.0.0/8 (no namespace: adoption is off), with PostgreSQL and
# mosquitto of its own.
#
#   bench/firmware/run.sh [--build build-bench] [--clients 50] [--mib 32] [--rounds 3]
#
# A brief run (what scripts/test.sh does with the test build):
#   bench/firmware/run.sh --build build --clients 3 --mib 1 --rounds 1
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
cd "$repo"

build=build-bench clients=50 mib=32 rounds=3
usage() { echo "usage: $0 [--build DIR] [--clients N] [--mib M] [--rounds R]" >&2; exit 2; }
while [[ $# -gt 0 ]]; do
  [[ $# -ge 2 ]] || usage
  case "$1" in
    --build) build=$2 ;;
    --clients) clients=$2 ;;
    --mib) mib=$2 ;;
    --rounds) rounds=$2 ;;
    *) usage ;;
  esac
  shift 2
done
for n in "$clients" "$mib" "$rounds"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || usage
done

if [[ ! -x "$build/src/cmd/tavri-play" || ! -x "$build/tools/console-sim/console-sim" ||
  ! -x "$build/tools/firmware-sim/firmware-sim" ]]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRI_BENCH=ON -DTAVRI_TESTS=OFF >/dev/null
  cmake --build "$build" --target tavri-play console-sim firmware_sim
fi
build=$(cd "$build" && pwd)

work=$(mktemp -d /tmp/tavri-fwbench.XXXXXX)
export TAVRI_SERVICES_DIR=$work/services
status=1
cleanup() {
  scripts/services.sh stop >/dev/null 2>&1 || true
  if [[ $status -eq 0 ]]; then rm -rf "$work"; else echo "fw_bench: logs in $work" >&2; fi
}
trap cleanup EXIT
trap 'exit 143' TERM INT
scripts/services.sh start >/dev/null
status=0
/usr/bin/python3 "$here/fw_bench.py" "$repo" "$build" "$work" "$TAVRI_SERVICES_DIR/services.env" \
  "$clients" "$mib" "$rounds" || status=$?
exit $status
