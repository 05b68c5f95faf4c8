#!/usr/bin/env bash
# firmware-sim seen from outside with curl and openssl: certificates made
# here, metadata filtering, the token it can require, generated images and
# their checksums, every fault mode, the request log and counts.
#
#   tests/tools/firmware_sim_test.sh <firmware-sim program>
set -euo pipefail
sim=$(realpath "${1:?usage: $0 <firmware-sim program>}")
command -v openssl >/dev/null && command -v curl >/dev/null || exit 77

work=$(mktemp -d /tmp/firmware-sim-test.XXXXXX)
pid=
cleanup() {
  if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "firmware_sim_test: $*" >&2
  sed 's/^/  sim stderr: /' "$work/err" >&2 || true
  exit 1
}

cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=fw-sim-ca 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' > ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext 2>/dev/null
cat > releases.json <<'EOF'
{"releases": [
  {"product": "FEN", "platform": "fen", "version": "4.1.0", "created": "2024-01-01T00:00:00Z", "size": 5000},
  {"product": "FEN", "platform": "fen", "version": "4.2.0", "created": "2024-03-01T00:00:00Z", "size": 300000},
  {"product": "FEN", "platform": "fen", "version": "4.3.0", "created": "2024-02-01T00:00:00Z", "checksum": "absent"},
  {"product": "FEN", "platform": "fen", "version": "5.0.0", "created": "2024-04-01T00:00:00Z", "channel": "beta", "checksum": "wrong"},
  {"product": "TPL-PORT", "platform": "tpl-port", "version": "7.0.1", "created": "2024-01-05T00:00:00Z"}
]}
EOF
printf 'sim-token-%s\n' "$$" > token

"$sim" --cert server.pem --key server.key --releases releases.json >out 2>err &
pid=$!
for _ in $(seq 100); do
  grep -q '^firmware-sim: ready' out && break
  sleep 0.1
done
read -r port control < <(sed -n 's/^firmware-sim: ready port=\([0-9]*\) control=\([0-9]*\)$/\1 \2/p' out) || true
[[ -n "${control:-}" ]] || fail "no ready line: $(cat out)"
ctl="http://127.0.0.1:$control"
base="https://127.0.0.1:$port"
get() { curl -s --cacert ca.pem "$@"; }
py() { /usr/bin/python3 -c "$@"; }

# --- TLS is verified against the CA made here.
[[ $(curl -s -o /dev/null -w '%{http_code}' "$base/api/firmware" || true) == 000 ]] || fail "served without a trusted root"

# --- Metadata: filtered by product, platform and channel, newest created first, limited.
get "$base/api/firmware?filter=eq~~product~~FEN&filter=eq~~platform~~fen&limit=20&sort=-created" > meta.json
py '
import json, sys
doc = json.load(open("meta.json"))
got = [(e["version"], e["channel"]) for e in doc["_embedded"]["firmware"]]
assert got == [("5.0.0", "beta"), ("4.2.0", "release"), ("4.3.0", "release"), ("4.1.0", "release")], got
e = doc["_embedded"]["firmware"][1]
assert e["product"] == "FEN" and e["platform"] == "fen" and e["file_size"] == 300000, e
assert (e["version_major"], e["version_minor"], e["version_patch"]) == (4, 2, 0), e
assert e["_links"]["data"]["href"].endswith("/data/FEN/fen-4.2.0.bin"), e
assert len(e["sha256_checksum"]) == 64 and "sha256_checksum" not in doc["_embedded"]["firmware"][2]
' || fail "metadata"
get "$base/api/firmware?filter=eq~~product~~FEN&filter=eq~~platform~~fen&filter=eq~~channel~~release&limit=1" \
  | py 'import json,sys; d=json.load(sys.stdin)["_embedded"]["firmware"]; assert [e["version"] for e in d] == ["4.2.0"], d' \
  || fail "channel filter and limit"

# --- Images: a header naming product and version; the checksum in the metadata is the body's.
get "$base/data/FEN/fen-4.2.0.bin" -o image -D headers
[[ $(head -n 1 image) == "TAVRI-FW product=FEN version=4.2.0" ]] || fail "image header"
[[ $(stat -c %s image) == 300000 ]] || fail "image size"
grep -qi '^content-length: 300000' headers || fail "declared length"
want=$(py 'import json; print([e for e in json.load(open("meta.json"))["_embedded"]["firmware"] if e["version"] == "4.2.0"][0]["sha256_checksum"])')
[[ $(openssl dgst -sha256 -r image | cut -d" " -f1) == "$want" ]] || fail "checksum"
wrong=$(py 'import json; print([e for e in json.load(open("meta.json"))["_embedded"]["firmware"] if e["version"] == "5.0.0"][0]["sha256_checksum"])')
[[ $(get "$base/data/FEN/fen-5.0.0.bin" | openssl dgst -sha256 -r | cut -d" " -f1) != "$wrong" ]] || fail "wrong checksum mode"
[[ $(get -o /dev/null -w '%{http_code}' "$base/data/FEN/nope.bin") == 404 ]] || fail "unknown file"

# --- A required token: none 401, a wrong one 403, the right one 200.
curl -sf -X PUT "$ctl/token" -d "{\"token\": \"$(cat token)\"}" >/dev/null
[[ $(get -o /dev/null -w '%{http_code}' "$base/api/firmware") == 401 ]] || fail "token missing"
[[ $(get -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer token:nope' "$base/api/firmware") == 403 ]] || fail "token wrong"
[[ $(get -o /dev/null -w '%{http_code}' -H "Authorization: Bearer token:$(cat token)" "$base/api/firmware") == 200 ]] || fail "token right"
curl -sf -X PUT "$ctl/token" -d '{"token": ""}' >/dev/null

# --- Bad metadata answers.
curl -sf -X PUT "$ctl/metadata" -d '{"mode": "not-json"}' >/dev/null
[[ $(get "$base/api/firmware") == "<html>this is no JSON</html>" ]] || fail "not-json"
curl -sf -X PUT "$ctl/metadata" -d '{"mode": "empty"}' >/dev/null
[[ $(get "$base/api/firmware") == *'"firmware": []'* ]] || fail "empty"
for mode in short-link bad-hex bad-versions; do
  curl -sf -X PUT "$ctl/metadata" -d "{\"mode\": \"$mode\"}" >/dev/null
  get "$base/api/firmware?filter=eq~~product~~FEN&filter=eq~~platform~~fen&filter=eq~~channel~~release" \
    | py "
import json, sys
e = json.load(sys.stdin)['_embedded']['firmware'][0]
mode = '$mode'
if mode == 'short-link': assert e['_links']['data']['href'] == 'fen-4.2.0.bin', e
if mode == 'bad-hex': assert not all(c in '0123456789abcdef' for c in e['sha256_checksum']), e
if mode == 'bad-versions': assert e['version'].startswith('release-'), e
" || fail "metadata mode $mode"
done
curl -sf -X PUT "$ctl/metadata" -d '{"mode": "error", "status": 503, "body": "maintenance"}' >/dev/null
[[ $(get -w ' %{http_code}' "$base/api/firmware") == "maintenance 503" ]] || fail "metadata error status"
curl -sf -X PUT "$ctl/metadata" -d '{"mode": "ok"}' >/dev/null

# --- File fault modes.
f=/data/FEN/fen-4.2.0.bin
fault() { curl -sf -X PUT "$ctl/faults$f" -d "$1" >/dev/null; }
fault '{"status": 502, "body": "bad gateway upstream"}'
[[ $(get -w ' %{http_code}' "$base$f") == "bad gateway upstream 502" ]] || fail "error status"
fault '{"break_after": 1000}'
rc=0; get "$base$f" -o part || rc=$?
[[ $rc == 18 && $(stat -c %s part) == 1000 ]] || fail "break after N: rc=$rc"
fault '{"no_length": true}'
get -D headers -o whole "$base$f"
! grep -qi '^content-length' headers || fail "no length declared"
cmp -s whole image || fail "no-length body"
fault '{"declared_length": 400000}'
rc=0; get -o part "$base$f" || rc=$?
[[ $rc == 18 && $(stat -c %s part) == 300000 ]] || fail "declared too long: rc=$rc"
fault '{"declared_length": 100}'
get -o part "$base$f" -D headers || true
grep -qi '^content-length: 100' headers || fail "declared too short"
fault '{"stall_after": 2000, "stall_ms": 30000}'
rc=0; get -o part --max-time 3 "$base$f" || rc=$?
[[ $rc == 28 && $(stat -c %s part) == 2000 ]] || fail "stall: rc=$rc"
fault '{"rate": 400000, "delay_ms": 200}'
t=$(get -o part -w '%{time_starttransfer} %{time_total}' "$base$f")
cmp -s part image || fail "slow body"
py "s, t = map(float, '$t'.split()); assert s >= 0.2 and t >= 0.6, (s, t)" || fail "slow/delay timings: $t"
curl -sf -X DELETE "$ctl/faults" >/dev/null
get -o part "$base$f"; cmp -s part image || fail "faults cleared"

# --- The request log and counts.
curl -sf -X DELETE "$ctl/requests" >/dev/null
get -H 'X-Probe: 1' "$base/api/firmware?filter=eq~~product~~FEN&limit=3" >/dev/null
get "$base$f" -o /dev/null
get "$base$f" -o /dev/null
[[ $(curl -sf "$ctl/counts") == "{\"/api/firmware\": 1, \"$f\": 2}" ]] || fail "counts: $(curl -s "$ctl/counts")"
curl -sf "$ctl/requests" | py '
import json, sys
r = json.load(sys.stdin)[0]
assert r["path"] == "/api/firmware" and r["query"] == [["filter", "eq~~product~~FEN"], ["limit", "3"]], r
assert ["X-Probe", "1"] in r["headers"] and r["client"] == "127.0.0.1", r
' || fail "request log"
echo "firmware_sim_test: ok"
