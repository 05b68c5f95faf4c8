#!/usr/bin/env bash
# PlayAudio to N simulated devices at once: the service's play route (each
# device asked for its file list over HTTPS, then told to play) beside the
# same file-list and play calls made directly by `curl --parallel` to the
# same devices in the same run. Prints both times per round, their medians
# and the ratio (measured, never asserted); exits 1 only when a call failed or
# the stack did not start. Runs inside a throwaway network namespace (the
# service's discovery multicasts) with PostgreSQL and mosquitto of its own.
#
#   bench/playaudio/run.sh [--devices 50] [--rounds 5] [--build build-bench]
#
# A brief run (what scripts/test.sh does with the test build):
#   bench/playaudio/run.sh --devices 3 --rounds 1 --build build
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
cd "$repo"

devices=50 rounds=5 build=build-bench
usage() { echo "usage: $0 [--devices N] [--rounds R] [--build DIR]" >&2; exit 2; }
while [[ $# -gt 0 ]]; do
  [[ $# -ge 2 ]] || usage
  case "$1" in
    --devices) devices=$2 ;;
    --rounds) rounds=$2 ;;
    --build) build=$2 ;;
    *) usage ;;
  esac
  shift 2
done
for n in "$devices" "$rounds"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || usage
done

if [[ -z "${PLAYAUDIO_BENCH_NETNS:-}" ]]; then
  if [[ ! -x "$build/src/cmd/tavri-play" || ! -x "$build/tools/device-sim/device-sim" ||
    ! -x "$build/tools/console-sim/console-sim" ]]; then
    cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRI_BENCH=ON -DTAVRI_TESTS=OFF >/dev/null
    cmake --build "$build" --target tavri-play console-sim device-sim
  fi
  export PLAYAUDIO_BENCH_NETNS=1
  status=0
  scripts/netns-run.sh bash "$0" --devices "$devices" --rounds "$rounds" --build "$build" || status=$?
  [[ $status -eq 77 ]] && echo "playaudio_bench: needs network namespaces; skipped" >&2
  exit "$status"
fi
[[ -n "${TAVRI_NETNS:-}" && "$(ip netns identify $$ 2>/dev/null)" == "$TAVRI_NETNS" ]] ||
  { echo "playaudio_bench: not inside the namespace of scripts/netns-run.sh" >&2; exit 1; }
build=$(cd "$build" && pwd)

# The console's address facing the devices: a second address on the
# namespace's loopback (device-sim dials 127.0.0.1 instead).
ip addr add 10.77.0.1/24 dev lo

work=$(mktemp -d /tmp/tavri-playaudio.XXXXXX)
export TAVRI_SERVICES_DIR=$work/services
status=1
cleanup() {
  scripts/services.sh stop >/dev/null 2>&1 || true
  if [[ $status -eq 0 ]]; then rm -rf "$work"; else echo "playaudio_bench: logs in $work" >&2; fi
}
trap cleanup EXIT
trap 'exit 143' TERM INT
scripts/services.sh start >/dev/null
ulimit -n 65536 2>/dev/null || true
status=0
/usr/bin/python3 "$here/playaudio_bench.py" "$repo" "$build" "$work" "$TAVRI_SERVICES_DIR/services.env" \
  "$devices" "$rounds" || status=$?
exit $status
