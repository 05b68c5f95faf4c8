#!/usr/bin/env bash
# Runs a command inside a throwaway network namespace whose only interface is
# its own loopback, with multicast routed there, so that discovery traffic
# (requests to 233.89.188.1, group joins, device-sim replies) never leaves
# this machine. The namespace is deleted when the command ends, fails or is
# interrupted.
#
#   scripts/netns-run.sh <command> [args...]
#
# Exit status: the command's; 77 when network namespaces cannot be used here
# (nothing was run); 2 on a usage error.
set -uo pipefail

if [[ $# -lt 1 ]]; then
  echo "usage: $0 <command> [args...]" >&2
  exit 2
fi

cmdline="$*"
refuse() {
  echo "netns-run: network namespaces are not available here ($1); refusing to run '$cmdline' outside one" >&2
  exit 77
}

command -v ip >/dev/null 2>&1 || refuse "the 'ip' command is missing"

# INT, TERM and HUP are passed on to the command as TERM once it runs (commands
# started in the background ignore SIGINT); before that they end this script,
# which deletes the namespace on its way out. Set first, so that no signal
# finds the namespace made but not yet owned by the clean-up.
ns="tp-$$"
child=""
stopping=false
on_signal() {
  stopping=true
  if [[ -z "$child" ]]; then exit 143; fi
  kill -TERM "$child" 2>/dev/null || true
}
cleanup() { ip netns del "$ns" >/dev/null 2>&1 || true; }
trap on_signal INT TERM HUP
trap cleanup EXIT

if ! err=$(ip netns add "$ns" 2>&1); then
  refuse "ip netns add $ns: ${err:-not permitted}"
fi

if ! err=$(ip netns exec "$ns" true 2>&1); then
  refuse "ip netns exec $ns: ${err:-not permitted}"
fi

# The setup must succeed completely before the command runs: a missing
# multicast route would leave discovery silent rather than unsafe, but a
# half-made namespace is never what the caller wants.
# The command learns the namespace's name, e.g. to tell a user how to enter it.
export TAVRI_NETNS="$ns"
ip netns exec "$ns" sh -c 'set -e
  ip link set lo up
  ip link set lo multicast on
  ip route add 224.0.0.0/4 dev lo src 127.0.0.1
  exec "$@"' netns-run "$@" &
child=$!
if $stopping; then kill -TERM "$child" 2>/dev/null || true; fi

# Wait for the command even after passing a signal on, so that the namespace
# is deleted only after it has ended.
while true; do
  wait "$child"
  status=$?
  kill -0 "$child" 2>/dev/null || break
done
exit "$status"
