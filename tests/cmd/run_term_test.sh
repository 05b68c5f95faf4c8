#!/usr/bin/env bash
# scripts/run.sh stops everything it started when it is sent TERM, whether a
# supervisor sends it to the script alone or `timeout` to its process group:
# once the script has exited, no process of the run is left (the namespace
# runner, the service, device-sim, mosquitto, PostgreSQL), nor its network
# namespace or services state.
#
#   tests/cmd/run_term_test.sh <build-dir>
#
# Uses the binaries of an existing build and a run directory and services of
# its own, so it touches neither the services of scripts/test.sh nor a
# developer's run. Exit status 0: passed; 1: failed; 77: skipped (no network
# namespaces here).
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
cd "$repo" || exit 1

build=$(cd "${1:?usage: $0 <build-dir>}" && pwd)
for f in src/cmd/tavri-play tools/device-sim/device-sim tools/console-sim/console-sim; do
  [[ -x "$build/$f" ]] || { echo "run_term_test: $build/$f is not built" >&2; exit 1; }
done
probe=0
scripts/netns-run.sh true 2>/dev/null || probe=$?
if [[ $probe -eq 77 ]]; then
  echo "run_term_test: SKIPPED (no network namespaces here)"
  exit 77
fi

work=$(mktemp -d /tmp/tavri-run-term.XXXXXX)
export TAVRI_RUN_DIR="$work/run" TAVRI_RUN_BUILD="$build"
failed=0

# "pid:start time": tells a process from a later one that reuses its pid.
ident() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }  # the fields after the command name
  echo "$1:$(echo "$stat" | cut -d' ' -f20)"
}
alive() { [[ "$(ident "${1%%:*}")" == "$1" ]]; }
cmdline() { tr '\0' ' ' <"/proc/${1%%:*}/cmdline" 2>/dev/null; }

# Every process below `root` (PostgreSQL leaves that tree, but not the namespace).
descendants() {
  ps -e -o pid=,ppid= | awk -v root="$1" '
    { parent[$1] = $2 }
    END { for (p in parent) { q = p; while (q in parent && q != root && q > 1) q = parent[q]; if (q == root) print p } }'
}

run_case() { # name how: how is "supervisor" (TERM to run.sh) or "timeout" (TERM to timeout)
  local name=$1 how=$2 log="$work/$2.log" top ns="" procs=() p i
  echo "run_term_test: $name"
  if [[ $how == timeout ]]; then
    timeout -s TERM 900 scripts/run.sh >"$log" 2>&1 &
  else
    scripts/run.sh >"$log" 2>&1 &
  fi
  top=$!

  # Up when the internal API answers inside the run's namespace; the bound
  # only keeps a broken run from hanging the test.
  for ((i = 0; i < 1800; i++)); do
    kill -0 "$top" 2>/dev/null || break
    ns=$(cat "$TAVRI_RUN_DIR/netns" 2>/dev/null || true)
    if [[ -n "$ns" && "$ns" != none ]] &&
      ip netns exec "$ns" curl -sf -o /dev/null http://127.0.0.1:8089/api/v1/info 2>/dev/null; then
      break
    fi
    sleep 0.1
  done
  if [[ -z "$ns" ]] || ! ip netns exec "$ns" curl -sf -o /dev/null http://127.0.0.1:8089/api/v1/info 2>/dev/null; then
    echo "run_term_test: $name: the run did not come up" >&2
    cat "$log" >&2
    failed=1
  fi

  for p in $(descendants "$top") $(ip netns pids "$ns" 2>/dev/null); do
    p=$(ident "$p") && [[ " ${procs[*]} " != *" $p "* ]] && procs+=("$p")
  done
  local cmdlines=""
  for p in "${procs[@]}"; do cmdlines+="$(cmdline "$p")"$'\n'; done
  for want in scripts/netns-run.sh src/cmd/tavri-play device-sim/device-sim console-sim/console-sim bin/postgres \
    "mosquitto -c"; do
    [[ "$cmdlines" == *"$want"* ]] || { echo "run_term_test: $name: no $want running before the TERM" >&2; failed=1; }
  done
  # The service found the console core that the run started.
  for ((i = 0; i < 100; i++)); do
    grep -q "websocket client is connected to" "$TAVRI_RUN_DIR/logs/velmo.log" 2>/dev/null && break
    sleep 0.1
  done
  grep -q "websocket client is connected to" "$TAVRI_RUN_DIR/logs/velmo.log" 2>/dev/null ||
    { echo "run_term_test: $name: the service did not connect to console-sim" >&2; failed=1; }

  # The radar filed the devices of device-sim as candidates.
  for ((i = 0; i < 300; i++)); do
    grep -q "device discovered:" "$TAVRI_RUN_DIR/logs/radar.log" 2>/dev/null && break
    sleep 0.1
  done
  grep -q "device discovered:" "$TAVRI_RUN_DIR/logs/radar.log" 2>/dev/null ||
    { echo "run_term_test: $name: the radar found no device of device-sim" >&2; failed=1; }

  kill -TERM "$top"
  for ((i = 0; i < 1200; i++)); do
    kill -0 "$top" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$top" 2>/dev/null; then
    echo "run_term_test: $name: the run did not end after TERM" >&2
    kill -KILL "$top" 2>/dev/null
    failed=1
  fi
  wait "$top" 2>/dev/null

  local left=()
  for p in "${procs[@]}"; do alive "$p" && left+=("${p%%:*} ($(cmdline "$p"))"); done
  if ((${#left[@]})); then
    echo "run_term_test: $name: still running after the run ended: ${left[*]}" >&2
    failed=1
  fi
  if [[ -e "/run/netns/$ns" ]]; then
    echo "run_term_test: $name: network namespace $ns is left" >&2
    failed=1
  fi
  for f in "$TAVRI_RUN_DIR/services/services.env" "$TAVRI_RUN_DIR/netns"; do
    [[ -e "$f" ]] && { echo "run_term_test: $name: $f is left" >&2; failed=1; }
  done

  # Whatever a failed case left behind is this test's own to end.
  if ((${#left[@]})); then
    TAVRI_SERVICES_DIR="$TAVRI_RUN_DIR/services" scripts/services.sh stop >/dev/null 2>&1
    for p in "${procs[@]}"; do alive "$p" && kill -KILL "${p%%:*}" 2>/dev/null; done
  fi
  [[ -n "$ns" && -e "/run/netns/$ns" ]] && ip netns del "$ns" 2>/dev/null
  rm -f "$TAVRI_RUN_DIR/netns"
}

run_case "TERM to the script" supervisor
run_case "TERM through timeout" timeout
if ((failed)); then
  echo "run_term_test: FAILED (logs in $work)" >&2
  exit 1
fi
rm -rf "$work"
echo "run_term_test: passed"
