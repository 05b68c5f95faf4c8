#!/usr/bin/env bash
# Backup and restore of N stored devices and G groups through the service,
# each beside a same-run PostgreSQL baseline: the export beside psql \copy of
# the same tables, the restore (POST to "RESTORE_COMPLETED") beside one
# transaction INSERTing the same rows. A front end reads every event frame
# throughout and must stay connected. Prints per round and medians and the
# ratios; exits 1 only on a correctness failure (a refused or failed restore,
# wrong counts afterwards, the event client dropped). Everything runs on
# 127.0.0.1 (no namespace: adoption is off), with PostgreSQL and mosquitto
# of its own.
#
#   bench/recovery/run.sh [--build build-bench] [--devices 2000] [--groups 200] [--rounds 3]
#
# A brief run (what scripts/test.sh does with the test build):
#   bench/recovery/run.sh --build build --devices 50 --groups 5 --rounds 1
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
cd "$repo"

build=build-bench devices=2000 groups=200 rounds=3
usage() { echo "usage: $0 [--build DIR] [--devices N] [--groups G] [--rounds R]" >&2; exit 2; }
while [[ $# -gt 0 ]]; do
  [[ $# -ge 2 ]] || usage
  case "$1" in
    --build) build=$2 ;;
    --devices) devices=$2 ;;
    --groups) groups=$2 ;;
    --rounds) rounds=$2 ;;
    *) usage ;;
  esac
  shift 2
done
for n in "$devices" "$groups" "$rounds"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || usage
done

if [[ ! -x "$build/src/cmd/tavri-play" || ! -x "$build/tools/console-sim/console-sim" ]]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRI_BENCH=ON -DTAVRI_TESTS=OFF >/dev/null
  cmake --build "$build" --target tavri-play console-sim
fi
build=$(cd "$build" && pwd)

work=$(mktemp -d /tmp/tavri-recovery-bench.XXXXXX)
export TAVRI_SERVICES_DIR=$work/services
status=1
cleanup() {
  scripts/services.sh stop >/dev/null 2>&1 || true
  if [[ $status -eq 0 ]]; then rm -rf "$work"; else echo "recovery_bench: logs in $work" >&2; fi
}
trap cleanup EXIT
trap 'exit 143' TERM INT
scripts/services.sh start >/dev/null
status=0
/usr/bin/python3 "$here/recovery_bench.py" "$repo" "$build" "$work" "$TAVRI_SERVICES_DIR/services.env" \
  "$devices" "$groups" "$rounds" || status=$?
exit $status
