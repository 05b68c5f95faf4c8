#!/usr/bin/env bash
# console-sim seen from outside by independent peers: an IPC round trip over
# python3-websockets with frames built here from the byte layout (not by our
# wire library), the local HTTP endpoints and the control API through curl,
# and a pushed status read back from the gRPC stream through curl (HTTP/2)
# and protoc --decode.
#
#   tests/tools/console_sim_test.sh <console-sim binary> <proto dir>
set -euo pipefail
sim=${1:?usage: $0 <console-sim binary> <proto dir>}
protos=${2:?usage: $0 <console-sim binary> <proto dir>}

work=$(mktemp -d /tmp/console-sim-test.XXXXXX)
pid=
cleanup() {
  if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "console_sim_test: $*" >&2
  sed 's/^/  sim stderr: /' "$work/err" >&2 || true
  exit 1
}

"$sim" --address 192.0.2.77/24 >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 100); do
  grep -q '^console-sim: ready' "$work/out" && break
  sleep 0.1
done
read -r port grpc control < <(sed -n 's/^console-sim: ready port=\([0-9]*\) grpc=\([0-9]*\) control=\([0-9]*\)$/\1 \2 \3/p' "$work/out") || true
[[ -n "${control:-}" ]] || fail "no ready line: $(cat "$work/out")"
ctl="http://127.0.0.1:$control"
velmo="http://127.0.0.1:$port"

# --- IPC: info (after a merge patch), an unknown action, the device list, an event.
curl -sf -X PUT "$ctl/info" -d '{"timezone": "Europe/Vienna", "cpu": {"temperature": 51.5}}' >/dev/null
/usr/bin/python3 - "$port" "$ctl" <<'EOF' || fail "IPC round trip"
import asyncio, json, struct, sys, time, urllib.request, uuid
import websockets

port, ctl = sys.argv[1], sys.argv[2]

def segment(kind, fmt, content):
    return struct.pack(">BBBBI", kind, fmt, 0, 0, len(content)) + content

def request(action, body):
    rid = str(uuid.uuid4())
    header = {"id": rid, "type": "request", "timestamp": int(time.time()), "action": action}
    return rid, segment(1, 1, json.dumps(header).encode()) + segment(2, 1, json.dumps(body).encode())

def decode(frame):
    l1 = struct.unpack(">I", frame[4:8])[0]
    l2 = struct.unpack(">I", frame[8 + l1 + 4:8 + l1 + 8])[0]
    assert len(frame) == 16 + l1 + l2, "frame length"
    first, second = frame[:8 + l1], frame[8 + l1:]
    header, body = (first, second) if first[0] == 1 else (second, first)
    assert header[:4] == bytes([1, 1, 0, 0]) and body[2:4] == bytes([0, 0]), "segment headers"
    content = body[8:]
    return json.loads(header[8:]), json.loads(content) if body[1] == 1 else content.decode()

async def call(ws, action, body):
    rid, frame = request(action, body)
    await ws.send(frame)
    header, result = decode(await asyncio.wait_for(ws.recv(), 5))
    assert header["id"] == rid and header["type"] == "response", header
    return header, result

async def main():
    async with websockets.connect(f"ws://127.0.0.1:{port}/ipc") as ws:
        header, info = await call(ws, "info", {})
        assert header["errorCode"] == 0, header
        assert info["timezone"] == "Europe/Vienna" and info["cpu"]["temperature"] == 51.5, info
        eth0 = info["network"]["interfaces"]["eth0"][0]
        assert (eth0["address"], eth0["netmask"], eth0["cidr"]) == ("192.0.2.77", "255.255.255.0", "192.0.2.77/24"), eth0
        assert info["firmware"]["token"] and info["hardware"]["isTavrios"] is True, info

        header, _ = await call(ws, "noSuchAction", {})
        assert header["errorCode"] == 1 and header["error"] == "unknown action", header

        device = {"mac": "02:7a:76:00:00:0a", "name": "Hall", "status": "online"}
        header, _ = await call(ws, "updateApplicationDeviceList", {"application": "tavri-play", "devices": [device]})
        assert header["errorCode"] == 0, header
        await call(ws, "updateApplicationDeviceList", {"application": "tavri-play", "devices": [{"mac": device["mac"], "status": "offline"}]})
        kept = json.load(urllib.request.urlopen(f"{ctl}/devices/tavri-play"))
        assert kept == [dict(device, status="offline")], kept

        sent = urllib.request.Request(f"{ctl}/event", method="POST",
                                      data=json.dumps({"name": "userChanged", "body": {"id": "u1"}}).encode())
        assert json.load(urllib.request.urlopen(sent)) == {"clients": 1}
        header, body = decode(await asyncio.wait_for(ws.recv(), 5))
        assert header["type"] == "event" and header["name"] == "userChanged" and body == {"id": "u1"}, header

    actions = [r["action"] for r in json.load(urllib.request.urlopen(f"{ctl}/requests"))]
    assert actions == ["info", "noSuchAction", "updateApplicationDeviceList", "updateApplicationDeviceList"], actions

asyncio.run(main())
EOF

# --- HTTP endpoints of the console core.
[[ $(curl -sf -X POST "$velmo/api/cloud/dm/tavri-play" -H 'Content-Type: application/json' \
      -d '{"deviceId":"d1","userSsoId":"s1","payload":{}}') == '{"Result":"ok"}' ]] || fail "cloud DM"
curl -sf -X PUT "$ctl/cloud-dm" -d '{"status": 502, "error": {"message": "m", "errors": ["cloud down"], "error": "e"}}' >/dev/null
reply=$(curl -s -w ' %{http_code}' -X POST "$velmo/api/cloud/dm/tavri-play" -d '{}')
[[ $reply == '{"message":"m","errors":["cloud down"],"error":"e"} 502' ]] || fail "cloud DM error: $reply"
[[ $(curl -sf "$velmo/api/cloud/console/list/sso-1") == *'"consoleState":"connected"'* ]] || fail "console list"
[[ $(curl -s -o /dev/null -w '%{http_code}' -X POST "$velmo/mb/pub" -d '{"name":"n","payload":{"k":1}}') == 200 ]] || fail "message box"
[[ $(curl -sf "$ctl/messages") == '[{"name":"n","payload":{"k":1}}]' ]] || fail "message box record"
[[ $(curl -sf "$velmo/api/cloud/status") =~ \"deviceAuth\":\"[0-9a-f]{48}\" ]] || fail "cloud status"

# --- The firmware block: changed while it runs, read back through info.
[[ $(curl -sf -X PUT "$ctl/firmware" -d '{"releaseChannel": "beta"}') =~ ^\{\"token\":\"[0-9a-f]+\",\"releaseChannel\":\"beta\"\}$ ]] \
  || fail "firmware channel"
[[ $(curl -sf -X PUT "$ctl/firmware" -d '{"token": ""}') == '{"token":"","releaseChannel":"beta"}' ]] || fail "firmware token"
[[ $(curl -sf "$ctl/info") == *'"firmware":{"token":"","releaseChannel":"beta"}'* ]] || fail "firmware in info"
[[ $(curl -s -o /dev/null -w '%{http_code}' -X PUT "$ctl/firmware" -d '{"token": 5}') == 400 ]] || fail "firmware kind"
[[ $(curl -s -o /dev/null -w '%{http_code}' -X PUT "$ctl/firmware" -d '{"channel": "x"}') == 400 ]] || fail "firmware member"

# --- gRPC: a stream opened after a push gets it first, then the next push, then the end.
curl -sf -X POST "$ctl/status" -d '{"state": "STATE_RUNNING", "settings": {"name": "Sim 1", "timezone": "Europe/Vienna"}}' >/dev/null
printf '\0\0\0\0\0' >"$work/request.bin"
curl -s --http2-prior-knowledge -X POST -H 'content-type: application/grpc' -H 'te: trailers' \
  --data-binary @"$work/request.bin" --max-time 20 -o "$work/stream.bin" \
  "http://127.0.0.1:$grpc/tavri.core.console.v1.ConsoleAPI/ConsoleStatus" &
reader=$!
for _ in $(seq 100); do
  [[ $(curl -sf "$ctl/status") == *'"streams":1'* ]] && break
  sleep 0.1
done
[[ $(curl -sf -X POST "$ctl/status" -d '{"state": "STATE_UPDATING", "settings": {"name": "Sim 2"}}') == '{"streams":1}' ]] || fail "push"
curl -sf -X POST "$ctl/status/end" -d '{"code": 0}' >/dev/null
wait "$reader" || fail "gRPC stream did not end cleanly"
/usr/bin/python3 - "$work" <<'EOF'
import struct, sys
data, n = open(sys.argv[1] + "/stream.bin", "rb").read(), 0
while data:
    size = struct.unpack(">I", data[1:5])[0]
    open(f"{sys.argv[1]}/msg{n}.bin", "wb").write(data[5:5 + size])
    data, n = data[5 + size:], n + 1
EOF
decode() { protoc -I "$protos" --decode=tavri.core.console.v1.ConsoleStatusResponse tavri/core/console/v1/console.proto <"$work/$1"; }
first=$(decode msg0.bin) && second=$(decode msg1.bin) || fail "statuses not decoded"
[[ $first == *'state: STATE_RUNNING'*'name: "Sim 1"'* ]] || fail "first status: $first"
[[ $second == *'state: STATE_UPDATING'*'name: "Sim 2"'* ]] || fail "second status: $second"
[[ ! -e "$work/msg2.bin" ]] || fail "more statuses than pushed"

kill -TERM "$pid"
wait "$pid" || fail "exit status $? after TERM"
pid=
echo "console_sim_test: passed"
