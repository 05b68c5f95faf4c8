#!/usr/bin/env bash
# device-sim seen from the console's side by independent tools: curl posts
# the adoption request, a Python TLS WebSocket server (python3-websockets)
# takes the call-back and sends the certificate bundle (made with tar) and
# the adoption data, mosquitto_sub/mosquitto_pub carry the MQTT reports and
# actions, framed by the peer script from the binme byte layout. Runs in its
# own network namespace (the simulator joins the discovery group) with its
# own mosquitto started by scripts/services.sh.
#
#   tests/tools/device_sim_test.sh <device-sim binary>
set -euo pipefail
sim=${1:?usage: $0 <device-sim binary>}
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
py=/usr/bin/python3
peer=$here/device_sim_peer.py

if [[ -z "${DEVICE_SIM_TEST_NETNS:-}" ]]; then
  export DEVICE_SIM_TEST_NETNS=1
  exec "$repo/scripts/netns-run.sh" bash "$0" "$@"  # 77 when namespaces are unavailable
fi

work=$(mktemp -d /tmp/device-sim-test.XXXXXX)
export TAVRI_SERVICES_DIR=$work/svc
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  "$repo/scripts/services.sh" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "device_sim_test: $*" >&2
  sed 's/^/  sim: /' "$work/out" "$work/err" >&2 2>/dev/null || true
  [[ -n "${TAVRI_SERVICES_TMP:-}" ]] && tail -n 15 "$TAVRI_SERVICES_TMP/mqtt/mosquitto.log" 2>/dev/null | sed 's/^/  broker: /' >&2
  if [[ -n "${ctl:-}" ]]; then
    curl -s "$ctl/events" | "$py" -c 'import json, sys
for e in json.load(sys.stdin)["events"][-15:]: print("  journal:", json.dumps(e))' >&2 || true
  fi
  exit 1
}

"$repo/scripts/services.sh" start >/dev/null
# shellcheck disable=SC1091
source "$TAVRI_SERVICES_DIR/services.env"
broker_port=$TAVRI_MQTT_PORT

# Throwaway logins: nothing secret is built into the simulator.
secret() { head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n'; }
factory_user=u$(secret | head -c 6)
secret > "$work/factory.pw"
secret > "$work/ssh.pw"
chmod 600 "$work/factory.pw" "$work/ssh.pw"

"$sim" --count 2 --factory-user "$factory_user" --factory-password-file "$work/factory.pw" \
  --mqtt-url "tcp://127.0.0.1:$broker_port" --reboot-delay 300ms --beacon-period 0 \
  >"$work/out" 2>"$work/err" &
sim_pid=$!
pids+=("$sim_pid")
for _ in $(seq 100); do
  grep -q '^device-sim: ready' "$work/out" && break
  sleep 0.1
done
control=$(sed -n 's/^device-sim: ready (2 devices) control=\([0-9]*\)$/\1/p' "$work/out")
[[ -n "$control" ]] || fail "no ready line"
ctl="http://127.0.0.1:$control"

# check <python expression over j> <json text>: the expression must hold.
check() {
  "$py" -c 'import json, sys; j = json.loads(sys.argv[2]); sys.exit(0 if eval(sys.argv[1]) else 1)' \
    "$1" "$2" || fail "expected $1 in $2"
}
devices=$(curl -sf "$ctl/devices")
check 'len(j) == 2 and j[0]["ip"] == "127.0.0.10" and j[0]["platform"] == "FEN" and not j[0]["adopted"]' "$devices"
mac=$("$py" -c 'import json, sys; print(json.loads(sys.argv[1])[0]["mac"])' "$devices")
mac2=$("$py" -c 'import json, sys; print(json.loads(sys.argv[1])[1]["mac"])' "$devices")
[[ "$mac" =~ ^[0-9A-F]{12}$ ]] || fail "MAC $mac is not 12 upper-case hex digits"
status_topic="FEN/$mac/status"
action_topic="FEN/$mac/action"

# Every report on the status topic, as hex lines; a probe proves the subscription.
mosquitto_sub -h 127.0.0.1 -p "$broker_port" -t "$status_topic" -F '%x' >"$work/status.hex" &
pids+=("$!")
"$py" "$peer" request probe '{}' "$work/probe.bin" >/dev/null
for _ in $(seq 100); do
  mosquitto_pub -h 127.0.0.1 -p "$broker_port" -t "$status_topic" -f "$work/probe.bin"
  [[ -s "$work/status.hex" ]] && break
  sleep 0.1
done

# wait_status <python expression over h (header) and b (body)> [count]: at
# least `count` messages on the status topic satisfy the expression.
wait_status() {
  local want=${2:-1}
  for _ in $(seq 150); do
    "$py" "$peer" decode <"$work/status.hex" >"$work/status.jsonl"
    if "$py" - "$1" "$want" "$work/status.jsonl" <<'PY'; then return 0; fi
import json, sys
expr, want = sys.argv[1], int(sys.argv[2])
n = 0
for line in open(sys.argv[3]):
    m = json.loads(line)
    if "header" in m and eval(expr, {}, {"h": m["header"], "b": m["body"]}):
        n += 1
sys.exit(0 if n >= want else 1)
PY
    sleep 0.1
  done
  fail "no status message with $1 (x$want)"
}

# act <action> <json body>: publishes the request, prints its id.
act() {
  local id
  id=$("$py" "$peer" request "$1" "$2" "$work/action.bin")
  mosquitto_pub -h 127.0.0.1 -p "$broker_port" -t "$action_topic" -f "$work/action.bin"
  echo "$id"
}

# events <query>: the journal, waiting up to 10 s for a match.
events() { curl -sf "$ctl/events?waitMs=10000&$1"; }

# --- The certificate bundle, laid out as the console makes it (absolute names).
mkdir -p "$work/bundle/etc/ssl/certs" "$work/bundle/etc/ssl/private"
for pair in brk:"" ext:"$mac"; do
  name=${pair%%:*}
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
    -subj "/CN=${pair#*:}" -keyout "$work/bundle/etc/ssl/private/mqtt_$name.key" \
    -out "$work/bundle/etc/ssl/certs/mqtt_$name.crt" 2>/dev/null
done
cp "$work/bundle/etc/ssl/certs/mqtt_brk.crt" "$work/bundle/etc/ssl/certs/mqtt_ca.crt"
tar -C "$work/bundle" -P --transform 's,^,/,' -czf "$work/tls-cert.tgz" etc 2>/dev/null
# One that climbs out of wherever it is unpacked: refused.
tar -C "$work/bundle" -P --transform 's,^,../../,' -czf "$work/bad-cert.tgz" etc 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=console \
  -keyout "$work/peer.key" -out "$work/peer.crt" 2>/dev/null

# --- Adoption: wrong login refused, then the real one with its call-back.
adopt_body() { # <user> <password file> <hosts json> -> file
  "$py" -c 'import json, sys
print(json.dumps({"username": sys.argv[1], "password": open(sys.argv[2]).read().strip(),
                  "hosts": json.loads(sys.argv[3]), "token": "tok-" + sys.argv[4], "protocol": "wss",
                  "mode": 0, "consoleAppId": "app", "consoleApp": "tavri-play", "timezone": ""}))' \
    "$1" "$2" "$3" "$4" >"$work/adopt.json"
}
post_adopt() { # <ip> [path]: prints the status
  curl -sk -o /dev/null -w '%{http_code}' -X POST "https://$1:8080${2:-/api/adopt}" \
    -H 'Content-Type: application/json' --data-binary @"$work/adopt.json" || true
}
adopt_body "$factory_user" "$work/ssh.pw" '[]' x
[[ $(post_adopt 127.0.0.10) == 401 ]] || fail "a wrong password was accepted"

token=$(secret)
uid=$("$py" -c 'import uuid; print(uuid.uuid4())')
ssh_user=admin$(secret | head -c 4)
"$py" "$peer" callback --cert "$work/peer.crt" --key "$work/peer.key" --port-file "$work/wss.port" \
  --mac "$mac" --token "tok-$token" --platform FEN --bundle "$work/tls-cert.tgz" --bad-bundle "$work/bad-cert.tgz" --uid "$uid" \
  --broker-port "$broker_port" --ssh-user "$ssh_user" --ssh-password-file "$work/ssh.pw" \
  --out "$work/callback.json" 2>"$work/peer.err" &
peer_pid=$!
pids+=("$peer_pid")
for _ in $(seq 100); do [[ -s "$work/wss.port" ]] && break; sleep 0.1; done
wss=$(cat "$work/wss.port")
# Outside 127.0.0.0/8 is refused without a packet; a closed port is skipped.
adopt_body "$factory_user" "$work/factory.pw" \
  "[\"192.0.2.1:443/api/v1/wss\", \"127.0.0.1:1/api/v1/wss\", \"127.0.0.1:$wss/api/v1/wss\"]" "$token"
[[ $(post_adopt 127.0.0.10) == 200 ]] || fail "adoption was not accepted"
wait "$peer_pid" || fail "call-back peer: $(cat "$work/peer.err")"
result=$(cat "$work/callback.json")
check '"exception" not in j' "$result"
check "j['path'] == '/api/v1/wss' and j['headers'] == {'x-ident': '$mac', 'x-type': 'FEN'} and j['tokenMatches']" "$result"
check 'j["subprotocol"] == "dcp4" and j["remote"] == "127.0.0.10"' "$result"
check 'j["badCerts"]["sameId"] and j["badCerts"]["errorCode"] != 0 and "unsafe" in j["badCerts"]["error"]' "$result"
check 'j["addCerts"] == {"sameId": True, "type": "response", "errorCode": 0, "error": None}' "$result"
check 'j["adopt"]["sameId"] and j["adopt"]["errorCode"] == 0' "$result"
check 'j["unknown"]["sameId"] and j["unknown"]["errorCode"] != 0' "$result"
check 'j["events"][0]["detail"]["entry"].startswith("192.0.2.1")' "$(events "mac=$mac&what=callback&name=refused")"
check 'j["events"][0]["detail"]["target"] == "127.0.0.1:1/api/v1/wss"' "$(events "mac=$mac&what=callback&name=unreachable")"

# --- MQTT: online and the full state on the status topic, then the view.
check 'len(j["events"]) == 1' "$(events "mac=$mac&what=mqtt&name=connected")"
wait_status 'h["type"] == "event" and h["name"] == "online" and b == {"status": 1} and isinstance(h["timestamp"], int)'
for name in info extra_info metadata groups; do wait_status "h.get('name') == '$name'"; done
wait_status "h.get('name') == 'extra_info' and b['version'] and b['platform'] == 'FEN'"
view=$(curl -sf "$ctl/devices/$mac")
check "j['adopted'] and j['controller'] == {'uid': '$uid', 'ip': '127.0.0.1', 'port': $broker_port}" "$view"
check "j['certificates'] == {'kept': True, 'clientSubject': 'CN=$mac'}" "$view"
check "j['login']['user'] == '$ssh_user' and j['login']['credentialsChanged'] and j['mqtt']['connected']" "$view"
check "j == {'adopted': True, 'controller': '$uid'}" "$("$py" "$peer" discover 127.0.0.10)"
# The factory login no longer adopts the adopted device (only a takeover
# through the re-adopt endpoint may use it).
adopt_body "$factory_user" "$work/factory.pw" '[]' x
[[ $(post_adopt 127.0.0.10) == 401 ]] || fail "factory login accepted after adoption"

# --- Actions: answered with the same id, carried out and kept.
id=$(act set_volume '{"volume": 42, "info_sync": true}')
wait_status "h['type'] == 'response' and h['id'] == '$id' and h['errorCode'] == 0"
wait_status "h.get('name') == 'info' and b['volume'] == 42"
check 'j["volume"] == 42 and j["infoSync"]' "$(curl -sf "$ctl/devices/$mac")"
id=$(act device_info '{}')
wait_status "h['id'] == '$id' and h['name'] == 'device_info' and b['mac'] == '$mac' and b['type'] == 'FEN'"
# Group membership: kept, reported back, answered on request and on a period.
hall='[{"group_id": "g1", "name": "Hall", "multicast_ip": "239.1.1.1", "multicast_port": 3567, "dev_count": 1, "dev_info": [{"type": "FEN", "mac": "'$mac'", "name": "d1", "ip": "127.0.0.10"}]}]'
id=$(act set_groups "$hall")
wait_status "h['id'] == '$id' and h['errorCode'] == 0"
wait_status "h.get('name') == 'groups' and b == $hall"
check "j['groups'] == $hall" "$(curl -sf "$ctl/devices/$mac")"
# Records the console could not read back are refused and change nothing.
for bad in '{"g": 1}' '[null]' '[{"group_id": "g2", "name": "x", "multicast_ip": "239.1.1.2", "multicast_port": 3567, "dev_count": "1"}]' \
           '[{"group_id": "g2", "name": "x", "multicast_ip": "239.1.1.2", "multicast_port": 3567, "dev_count": 0, "dev_info": [{"mac": 7}]}]'; do
  id=$(act set_groups "$bad")
  wait_status "h['id'] == '$id' and h['errorCode'] != 0"
done
check "j['groups'] == $hall" "$(curl -sf "$ctl/devices/$mac")"
id=$(act groups '{}')
wait_status "h['type'] == 'response' and h['id'] == '$id' and h['errorCode'] == 0 and b == $hall"
curl -sf -X PUT "$ctl/devices/$mac/script" -d '{"groupsTickMs": 20}' >/dev/null
for _ in $(seq 100); do
  ticks=$(curl -sf "$ctl/devices/$mac" | "$py" -c 'import json, sys; print(json.load(sys.stdin)["groupsTicks"])')
  (( ticks >= 2 )) && break
  sleep 0.1
done
(( ticks >= 2 )) || fail "no periodic groups report"
# The set_groups echo, the answer's event and the ticks.
wait_status "h.get('name') == 'groups' and h['type'] == 'event' and b == $hall" 4
curl -sf -X PUT "$ctl/devices/$mac/script" -d '{"groupsTickMs": 0}' >/dev/null
[[ $(curl -s -o /dev/null -w '%{http_code}' -X PUT "$ctl/devices/$mac/script" -d '{"groupsTickMs": 5}') == 400 ]] ||
  fail "a groups period below 10 ms was accepted"
id=$(act set_groups '[]')
wait_status "h['id'] == '$id' and h['errorCode'] == 0"
check 'j["groups"] == []' "$(curl -sf "$ctl/devices/$mac")"
id=$(act set_volume '{"volume": 101, "info_sync": false}')
wait_status "h['id'] == '$id' and h['errorCode'] != 0"

# Oversized and malformed payloads are ignored; the device goes on.
mosquitto_pub -h 127.0.0.1 -p "$broker_port" -t "$action_topic" -m 'no binme here'
head -c 2097152 /dev/zero >"$work/big.bin"
mosquitto_pub -h 127.0.0.1 -p "$broker_port" -t "$action_topic" -f "$work/big.bin"
check 'len(j["events"]) == 1' "$(events "mac=$mac&what=ignored&name=oversized")"
check 'len(j["events"]) == 1' "$(events "mac=$mac&what=ignored&name=malformed")"
id=$(act locate '{"enable": true}')
wait_status "h['id'] == '$id' and h['errorCode'] == 0"

# Scripted failure: the error code comes back and nothing changes.
curl -sf -X PUT "$ctl/devices/$mac/script" -d '{"fail": {"set_audio_src": {"errorCode": 7, "error": "busy"}}}' >/dev/null
id=$(act set_audio_src '{"source": "lineIn"}')
wait_status "h['id'] == '$id' and h['errorCode'] == 7 and h['error'] == 'busy'"
check 'j["source"] == "streaming"' "$(curl -sf "$ctl/devices/$mac")"
curl -sf -X DELETE "$ctl/devices/$mac/script" >/dev/null
id=$(act set_audio_src '{"source": "lineIn"}')
wait_status "h['id'] == '$id' and h['errorCode'] == 0"
wait_status "h.get('name') == 'info' and b['source'] == 'lineIn'"
check 'j["source"] == "lineIn" and j["volume"] == 42' "$(curl -sf "$ctl/devices/$mac")"

# set_cred keeps the new password, never shown.
"$py" -c 'import json, sys; print(json.dumps({"password": open(sys.argv[1]).read().strip() + "2"}))' \
  "$work/ssh.pw" >"$work/cred.json"
id=$(act set_cred "$(cat "$work/cred.json")")
wait_status "h['id'] == '$id' and h['errorCode'] == 0"
check 'j["login"]["changedBy"] == "set_cred"' "$(curl -sf "$ctl/devices/$mac")"

# A report on demand, then a dropped connection: the broker sends the will.
curl -sf -X POST "$ctl/devices/$mac/report" -d '{"name": "error", "body": [{"id": "a1", "action": "set_volume", "error_msg": "m", "error_code": 3}]}' >/dev/null
wait_status "h.get('name') == 'error' and b[0]['error_code'] == 3"
curl -sf -X POST "$ctl/devices/$mac/mqtt/drop" -d '{"reconnectMs": 100}' >/dev/null
wait_status "h.get('name') == 'online' and b == {'status': 2}"
wait_status "h.get('name') == 'online' and b == {'status': 1}" 2

# Reboot: offline, then back with "online".
id=$(act reboot '{}')
wait_status "h['id'] == '$id' and h['errorCode'] == 0"
wait_status "h.get('name') == 'online' and b == {'status': 3}"
wait_status "h.get('name') == 'online' and b == {'status': 1}" 3

# Firmware upgrade from a TLS server of the test's own (the device does not
# check its certificate): a checksum that does not match is refused with an
# "error" event, a good image is installed and the device reboots into it.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=fw \
  -keyout "$work/fw.key" -out "$work/fw.crt" 2>/dev/null
{ printf 'TAVRI-FW product=FEN version=4.2.0\n'; head -c 50000 /dev/urandom; } >"$work/fw.bin"
fw_sum=$(openssl dgst -sha256 -binary "$work/fw.bin" | base64 -w0)
"$py" - "$work" "$fw_sum" >"$work/fw.port" <<'PY' &
import http.server, os, ssl, sys
work, good = sys.argv[1], sys.argv[2]
body = open(os.path.join(work, "fw.bin"), "rb").read()
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("X-SHA256-Checksum", good if self.path == "/good.bin" else "AAAA" + good[4:])
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(os.path.join(work, "fw.crt"), os.path.join(work, "fw.key"))
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
pids+=("$!")
for _ in $(seq 50); do [[ -s "$work/fw.port" ]] && break; sleep 0.1; done
fw_base="https://127.0.0.1:$(cat "$work/fw.port")"
check 'j["firmware"] == "4.0.9-0"' "$(curl -sf "$ctl/devices/$mac")"
id=$(act fw_upgrade "{\"fw_url\": \"$fw_base/bad.bin\"}")
wait_status "h['id'] == '$id' and h['errorCode'] == 0"
wait_status "h.get('name') == 'online' and b == {'status': 4}"
wait_status "h.get('name') == 'error' and b[0]['action'] == 'fw_upgrade' and b[0]['error_msg'] == 'image checksum mismatch'"
check 'len(j["events"]) == 1' "$(events "mac=$mac&what=firmware&name=refused")"
check 'j["firmware"] == "4.0.9-0"' "$(curl -sf "$ctl/devices/$mac")"
sleep 0.3  # the refusal's "online" report follows its "error" event
online=$("$py" "$peer" decode <"$work/status.hex" | "$py" -c 'import json, sys
print(sum(1 for line in sys.stdin if (m := json.loads(line)).get("header", {}).get("name") == "online" and m["body"] == {"status": 1}))')
id=$(act fw_upgrade "{\"fw_url\": \"$fw_base/good.bin\"}")
wait_status "h['id'] == '$id' and h['errorCode'] == 0"
wait_status "h.get('name') == 'online' and b == {'status': 4}" 2
check 'j["events"][-1]["detail"]["version"] == "4.2.0"' "$(events "mac=$mac&what=firmware&name=installed")"
wait_status "h.get('name') == 'online' and b == {'status': 3}" 2
check 'j["firmware"] == "4.2.0"' "$(curl -sf "$ctl/devices/$mac")"
# Back online after the reboot before the next action.
wait_status "h.get('name') == 'online' and b == {'status': 1}" $((online + 1))
id=$(act extra_info '{}')
wait_status "h.get('name') == 'extra_info' and b['version'] == '4.2.0'"

# Factory reset: not adopted any more, in the view and in discovery.
id=$(act factory_reset '{}')
wait_status "h['id'] == '$id' and h['errorCode'] == 0"
wait_status "h.get('name') == 'online' and b == {'status': 5}"
check 'len(j["events"]) == 1' "$(events "mac=$mac&what=state&name=factory-reset")"
view=$(curl -sf "$ctl/devices/$mac")
check "not j['adopted'] and j['controller'] is None and not j['login']['credentialsChanged'] and not j['certificates']['kept'] and not j['mqtt']['connected']" "$view"
check 'j == {"adopted": False, "controller": None}' "$("$py" "$peer" discover 127.0.0.10)"

# --- Second device: scripted refusal and silence, then back to normal.
adopt_body "$factory_user" "$work/factory.pw" '[]' x
curl -sf -X PUT "$ctl/devices/$mac2/script" -d '{"adoptStatus": 503}' >/dev/null
[[ $(post_adopt 127.0.0.11) == 503 ]] || fail "scripted refusal"
curl -sf -X PUT "$ctl/devices/$mac2/script" -d '{"adoptStatus": 0, "adoptSilent": true}' >/dev/null
rc=0
curl -sk -o /dev/null -m 1 -X POST https://127.0.0.11:8080/api/adopt --data-binary @"$work/adopt.json" || rc=$?
[[ $rc == 28 ]] || fail "a silent device answered (curl exit $rc)"
check 'j["events"][-1]["detail"]["answer"] == "silent"' "$(events "mac=$mac2&what=adopt-request")"
[[ $(curl -s -o /dev/null -w '%{http_code}' -X PUT "$ctl/devices/$mac2/script" -d '{"adoptSilent": 1}') == 400 ]] ||
  fail "a script of the wrong type was accepted"
curl -sf -X DELETE "$ctl/devices/$mac2/script" >/dev/null
curl -sf -X PUT "$ctl/devices/$mac2/script" -d '{"callback": false}' >/dev/null
[[ $(post_adopt 127.0.0.11) == 200 ]] || fail "adoption of the second device"
check 'len(j["events"]) == 1' "$(events "mac=$mac2&what=callback&name=skipped")"

# No password ever reaches the control API or the output.
all=$(curl -sf "$ctl/devices")
for pw in "$work/factory.pw" "$work/ssh.pw"; do
  ! grep -qF "$(cat "$pw")" <<<"$all$(cat "$work/out" "$work/err")" || fail "a password was shown"
done

kill -0 "$sim_pid" || fail "device-sim died"
kill -TERM "$sim_pid"
wait "$sim_pid" || fail "device-sim did not stop cleanly"
pids=("${pids[@]/$sim_pid}")
echo "device_sim_test: ok"
