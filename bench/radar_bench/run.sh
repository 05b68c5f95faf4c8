#!/usr/bin/env bash
# The discovery radar with many devices: the run command with N simulated
# devices (default 500) and a front end on the event socket. It prints how
# long after the service answered, and after the radar filed its first
# candidate, "DEVICE_DISCOVERED" listed all N, and the service's resident
# memory before and after. Discovery asks every 10 s and the radar drains
# what came every 5 s, so the first figure includes up to one tick of waiting.
#
#   bench/radar_bench/run.sh [N] [build-dir]     (build-dir: default build-bench)
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
cd "$repo"
n=${1:-500}
build=${2:-build-bench}

if [[ ! -x "$build/src/cmd/tavri-play" || ! -x "$build/tools/device-sim/device-sim" ]]; then
  scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=Release -DTAVRI_BENCH=ON -DTAVRI_TESTS=OFF
fi

work=$(mktemp -d /tmp/tavri-radar-bench.XXXXXX)
TAVRI_RUN_DIR="$work/run" TAVRI_RUN_BUILD="$build" TAVRI_RUN_DEVICES="$n" scripts/run.sh >"$work/run.log" 2>&1 &
run=$!
trap 'kill -TERM $run 2>/dev/null; wait $run 2>/dev/null; rm -rf "$work"' EXIT

# Up: the internal API answers inside the run's namespace.
ns=""
for _ in $(seq 600); do
  ns=$(cat "$work/run/netns" 2>/dev/null || true)
  if [[ -n "$ns" && "$ns" != none ]] && ip netns exec "$ns" curl -sf -o /dev/null http://127.0.0.1:8089/api/v1/info; then
    break
  fi
  kill -0 $run 2>/dev/null || { cat "$work/run.log" >&2; exit 1; }
  sleep 0.1
done
[[ "$ns" == none ]] && { echo "radar_bench: needs network namespaces" >&2; exit 77; }
pid=$(pgrep -f "tavri-play -c $work/run/config.json" | head -1)
rss() { awk '/VmRSS/ {print $2}' "/proc/$pid/status"; }
before=$(rss)
up_at=$(date +%s.%N)

# The application id, for checking the device ids the radar derives from it.
# shellcheck disable=SC1091
source "$work/run/services/services.env"
app_id=$(ip netns exec "$ns" env PGPASSWORD="$TAVRI_PG_PASSWORD" psql -h 127.0.0.1 -p "$TAVRI_PG_PORT" -U postgres \
  -d "$TAVRI_PG_DB" -tAc "SELECT application_id FROM settings LIMIT 1")

# The front end: waits for a list of all N, checks every id against its own
# name-based UUID of the MAC, then prints when the list came.
ip netns exec "$ns" /usr/bin/python3 - "$n" "$app_id" >"$work/seen" <<'PY'
import asyncio, json, struct, sys, time, uuid, zlib
import websockets
want, app_id = int(sys.argv[1]), uuid.UUID(sys.argv[2])

def segments(frame):
    out, at = {}, 0
    while at + 8 <= len(frame):
        kind, fmt, comp = frame[at], frame[at + 1], frame[at + 2]
        size = struct.unpack(">I", frame[at + 4:at + 8])[0]
        raw = frame[at + 8:at + 8 + size]
        if comp:
            raw = zlib.decompress(raw)
        out[kind] = json.loads(raw) if fmt == 1 else raw
        at += 8 + size
    return out

async def main():
    async with websockets.connect("ws://127.0.0.1:8089/api/v1/events", ping_interval=None, max_size=None) as ws:
        async for frame in ws:
            seg = segments(frame)
            if seg.get(1, {}).get("event") == "DEVICE_DISCOVERED" and len(seg.get(2) or []) >= want:
                at = time.time()
                for d in seg[2]:
                    if d["id"] != str(uuid.uuid3(app_id, d["mac"])):
                        sys.exit(f"radar_bench: device {d['mac']} has id {d['id']}, not its name-based UUID")
                print(at, len(seg[2]))
                return

asyncio.run(asyncio.wait_for(main(), 120))
PY
after=$(rss)
read -r done_at count <"$work/seen"

# The radar's first candidate, from its own log line.
first=$(grep -m1 "device discovered:" "$work/run/logs/radar.log" | cut -d' ' -f1)
python3 - "$first" "$done_at" "$count" "$before" "$after" "$up_at" <<'PY'
import sys
from datetime import datetime, timezone
first = datetime.fromisoformat(sys.argv[1].rstrip("Z")[:26]).replace(tzinfo=timezone.utc).timestamp()
done, up = float(sys.argv[2]), float(sys.argv[6])
print(f"radar_bench: {sys.argv[3]} devices listed {done - up:.2f} s after the service answered,"
      f" {done - first:.3f} s after the first candidate was filed;"
      f" RSS {int(sys.argv[4]) // 1024} MiB before, {int(sys.argv[5]) // 1024} MiB after")
PY
