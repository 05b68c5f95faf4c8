#!/usr/bin/env bash
# Runs the album-art fence test inside a throwaway network namespace whose
# loopback also carries two documentation addresses: 203.0.113.10 (a cover
# host out on the web) and 198.51.100.7 (standing for the console's own
# address). They are added inside the namespace only, so no packet can
# leave this machine. Exit 77: no namespaces here.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../../.." && pwd)
bin=$1
exec "$repo/scripts/netns-run.sh" sh -c '
  set -e
  ip addr add 203.0.113.10/32 dev lo
  ip addr add 198.51.100.7/32 dev lo
  exec "$1"' albumart-netns "$bin"
