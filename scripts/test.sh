#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UBSan, starts
# throwaway PostgreSQL and mosquitto, and runs every test label.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

scripts/install-deps.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=Debug -DTAVRI_SANITIZE=ON

export TAVRI_SERVICES_DIR="$repo/.services"
export TAVRI_SERVICES_ENV="$TAVRI_SERVICES_DIR/services.env"
scripts/services.sh start
trap 'scripts/services.sh stop' EXIT

# Without the env file the integration tests would skip; here they must run.
[[ -f "$TAVRI_SERVICES_ENV" ]] || { echo "test: services did not start" >&2; exit 1; }
ctest --test-dir build --output-on-failure -j "$(nproc)" -L 'unit|integration|e2e'
