#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UBSan, starts
# throwaway PostgreSQL and mosquitto, and runs every test label; then checks
# that the run command stops on TERM and runs each fuzz target briefly.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

scripts/install-deps.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=Debug -DTAVRI_SANITIZE=ON -DTAVRI_BENCH=ON

export TAVRI_SERVICES_DIR="$repo/.services"
export TAVRI_SERVICES_ENV="$TAVRI_SERVICES_DIR/services.env"
scripts/services.sh start
trap 'scripts/services.sh stop' EXIT

# Without the env file the integration tests would skip; here they must run.
[[ -f "$TAVRI_SERVICES_ENV" ]] || { echo "test: services did not start" >&2; exit 1; }
ctest --test-dir build --output-on-failure --timeout 300 -j "$(nproc)" -L 'unit|integration|e2e'

# The run command stops everything it started when it is sent TERM (it runs
# with services and a namespace of its own). 77: no namespaces here, skipped.
status=0
tests/cmd/run_term_test.sh build || status=$?
[[ $status -eq 0 || $status -eq 77 ]] || exit "$status"

# The benchmarks' recipes, kept working: each program once, briefly, with the
# test build (figures come from the Release build, see bench/README.md).
quiet() { # runs a command, shows its output only when it fails
  local out
  out=$("$@" 2>&1) || { echo "$out" >&2; echo "test: benchmark recipe failed: $*" >&2; return 1; }
}
quiet build/bench/wire_bench --benchmark_min_time=0.01
quiet build/bench/http_bench/http_bench -d 1 -r 1
quiet build/bench/broadcast_bench/broadcast_bench --events 50 --rounds 1
quiet build/bench/mqtt_bench/mqtt_bench -n 20 --rounds 1
quiet build/bench/group_bench/group_bench -n 10 --rounds 1
quiet build/bench/stats_bench/stats_bench --seconds 0.5 --rounds 1
quiet build/bench/ipc_bench/ipc_bench --seconds 0.3
quiet /usr/bin/python3 bench/startup/startup_bench.py build/src/cmd/tavri-play 1
quiet bench/firmware/run.sh --build build --clients 3 --mib 1 --rounds 1
quiet bench/recovery/run.sh --build build --devices 50 --groups 5 --rounds 1
status=0
bench/radar_bench/run.sh 20 build || status=$?
[[ $status -eq 0 || $status -eq 77 ]] || exit "$status"
status=0
bench/adoption_load/run.sh --devices 20 --seconds 5 --build build || status=$?
[[ $status -eq 0 || $status -eq 77 ]] || exit "$status"
status=0
bench/playaudio/run.sh --devices 3 --rounds 1 --build build || status=$?
[[ $status -eq 0 || $status -eq 77 ]] || exit "$status"

# The README's fuzz recipe, kept working: the clang build (only the fuzz
# targets and the libraries they link), each target run briefly over its seeds.
scripts/build.sh build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DTAVRI_FUZZ=ON -DTAVRI_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
for t in discovery binme dcpv4 firmware_version multipart backup; do
  out=$(mktemp -d /tmp/tavri-fuzz.XXXXXX)
  if ! "build-fuzz/fuzz/${t}_fuzz" "$out" "fuzz/corpus/$t" -max_total_time=5 -max_len=16384 -timeout=10 \
    -rss_limit_mb=2048 -artifact_prefix="$out/" >"$out/log" 2>&1; then
    tail -n 40 "$out/log" >&2
    echo "test: ${t}_fuzz failed; input and log in $out" >&2
    exit 1
  fi
  rm -rf "$out"
done
