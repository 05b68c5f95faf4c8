#!/usr/bin/env bash
# Runs one of the end-to-end scripts of this folder against the built
# service. Everything runs inside a throwaway network namespace (the service
# multicasts discovery requests) with PostgreSQL and mosquitto of its own;
# device-sim and console-sim play the devices and the console core.
#
#   tests/e2e/stack_test.sh <build-dir> <script.py> [script arguments...]
#
# Exit status 0: passed; 1: failed (logs kept and named); 77: skipped (no
# network namespaces here).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: $0 <build-dir> <script.py> [args...]}" && pwd) || exit 1
script=${2:?usage: $0 <build-dir> <script.py> [args...]}
name=$(basename "$script" .py)
shift 2

for f in src/cmd/tavri-play tools/device-sim/device-sim tools/console-sim/console-sim; do
  [[ -x "$build/$f" ]] || { echo "$name: $build/$f is not built" >&2; exit 1; }
done

if [[ -z "${STACK_TEST_NETNS:-}" ]]; then
  export STACK_TEST_NETNS=1
  exec "$repo/scripts/netns-run.sh" bash "$0" "$build" "$script" "$@"  # 77 when namespaces are unavailable
fi
# Never touch the interfaces of the machine itself.
[[ -n "${TAVRI_NETNS:-}" && "$(ip netns identify $$ 2>/dev/null)" == "$TAVRI_NETNS" ]] ||
  { echo "$name: not inside the namespace of scripts/netns-run.sh" >&2; exit 1; }

# The service names its addresses outside 127.0.0.0/8 to devices; here the
# only one is a second address on the namespace's loopback (device-sim dials
# 127.0.0.1 instead, and nothing leaves the namespace).
ip addr add 10.77.0.1/24 dev lo ||
  { echo "$name: cannot give the console an address" >&2; exit 1; }

work=$(mktemp -d "/tmp/tavri-$name.XXXXXX")
export TAVRI_SERVICES_DIR=$work/services
status=1
cleanup() {
  if [[ $status -ne 0 && -f "$TAVRI_SERVICES_DIR/services.env" ]]; then
    # The broker's and the database's logs go with the services' files.
    tmp=$(sed -n 's/^TAVRI_SERVICES_TMP=//p' "$TAVRI_SERVICES_DIR/services.env")
    cp "$tmp/mqtt/mosquitto.log" "$tmp/pg/postgres.log" "$work/" 2>/dev/null || true
  fi
  "$repo/scripts/services.sh" stop >/dev/null 2>&1 || true
  if [[ $status -eq 0 ]]; then
    rm -rf "$work"
  else
    echo "$name: FAILED; logs in $work (service: $work/logs, simulators: $work/*.out)" >&2
    tail -n 20 "$work/logs/error.log" 2>/dev/null | sed 's/^/  service error log: /' >&2
  fi
}
trap cleanup EXIT

"$repo/scripts/services.sh" start >/dev/null || exit 1
/usr/bin/python3 "$here/$script" "$repo" "$build" "$work" "$TAVRI_SERVICES_DIR/services.env" "$@"
status=$?
exit $status
