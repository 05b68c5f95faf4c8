#!/usr/bin/env bash
# Configures and builds into a build directory: scripts/build.sh <dir> [cmake options...]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
cmake -S "$repo" -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir"
