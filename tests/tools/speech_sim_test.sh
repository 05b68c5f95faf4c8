#!/usr/bin/env bash
# speech-sim seen from outside with curl: verified TLS, the header and body
# checks in their order, the audio (an MP3 fixed by the text), the request log
# that never shows the token, credentials and faults set at run time.
#
#   tests/tools/speech_sim_test.sh <speech-sim program>
set -euo pipefail
sim=$(realpath "${1:?usage: $0 <speech-sim program>}")
command -v openssl >/dev/null && command -v curl >/dev/null || exit 77

work=$(mktemp -d /tmp/speech-sim-test.XXXXXX)
pid=
cleanup() {
  if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "speech_sim_test: $*" >&2
  sed 's/^/  sim stderr: /' "$work/err" >&2 || true
  exit 1
}

cd "$work"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=speech-sim-ca 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' > ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext 2>/dev/null
token="tok-$$-$RANDOM$RANDOM"
printf '%s\n' "$token" > token

"$sim" --cert server.pem --key server.key --device-id dev-1 --token-file token >out 2>err &
pid=$!
for _ in $(seq 100); do
  grep -q '^speech-sim: ready' out && break
  sleep 0.1
done
read -r port control < <(sed -n 's/^speech-sim: ready port=\([0-9]*\) control=\([0-9]*\)$/\1 \2/p' out) || true
[[ -n "${control:-}" ]] || fail "no ready line: $(cat out)"
ctl="http://127.0.0.1:$control"
url="https://127.0.0.1:$port/v1/text:synthesize"
good='{"text": "Fire drill at noon", "languageCode": "en-US", "voice": "en-US-Standard-A"}'
# status of a synthesis request: <token> <device id> <content type> <body> [more curl args]
call() {
  curl -s --cacert ca.pem -o answer -w '%{http_code}' -X POST "$url" -H "Content-Type: $3" \
    -H "x-qn-device-id: $2" -H "x-qn-device-auth-token: $1" --data-binary "$4" "${@:5}"
}
py() { /usr/bin/python3 -c "$@"; }

# --- TLS is verified against the CA made here.
[[ $(curl -s -o /dev/null -w '%{http_code}' -X POST "$url" || true) == 000 ]] || fail "served without a trusted root"

# --- The checks, in order.
while IFS='|' read -r want tok id type body; do
  got=$(call "$tok" "$id" "$type" "$body")
  [[ $got == "$want" ]] || fail "expected $want for token=${tok:+set} id=$id type=$type body=$body, got $got: $(cat answer)"
done <<EOF
401||dev-1|application/json|$good
403|wrong|dev-1|application/json|$good
403|$token|dev-2|application/json|$good
415|$token|dev-1|text/plain|$good
400|$token|dev-1|application/json|not json
400|$token|dev-1|application/json|{"text": "", "languageCode": "en-US", "voice": "en-US-Standard-A"}
400|$token|dev-1|application/json|{"text": "hi", "languageCode": "de-DE", "voice": "en-US-Standard-A"}
400|$token|dev-1|application/json|{"text": "hi", "languageCode": "en-US", "voice": "en-US-Wavenet-B"}
200|$token|dev-1|application/json; charset=utf-8|$good
EOF
[[ $(curl -s --cacert ca.pem -o /dev/null -w '%{http_code}' "$url") == 405 ]] || fail "GET not refused"
[[ $(curl -s --cacert ca.pem -o /dev/null -w '%{http_code}' -X POST "https://127.0.0.1:$port/v1/voices") == 404 ]] || fail "other path"

# --- The audio: standard Base64 of an MP3 fixed by the text, the same as /audio shows.
[[ $(call "$token" dev-1 application/json "$good") == 200 ]] || fail "good request"
py '
import base64, json
a = json.load(open("answer"))
assert a["httpStatusCode"] == 200 and len(a["traceId"]) >= 16, a
open("audio.mp3", "wb").write(base64.b64decode(a["data"]["audioContent"], validate=True))
' || fail "answer shape: $(cat answer)"
file audio.mp3 | grep -q 'MPEG ADTS, layer III' || file audio.mp3 | grep -q 'ID3' || fail "not an MP3: $(file audio.mp3)"
curl -s "$ctl/audio?text=Fire%20drill%20at%20noon" | py '
import base64, hashlib, json, sys
a = json.load(sys.stdin)
data = open("audio.mp3", "rb").read()
assert a["sha256"] == hashlib.sha256(data).hexdigest() and base64.b64decode(a["base64"]) == data, a
assert data[:3] == b"ID3" and hashlib.sha256(b"Fire drill at noon").hexdigest().encode() in data
' || fail "audio differs from /audio"
other=$(curl -s "$ctl/audio?text=Another" | py 'import json,sys; print(json.load(sys.stdin)["sha256"])')
[[ $other != $(sha256sum audio.mp3 | cut -d' ' -f1) ]] || fail "two texts, one audio"

# --- Faults: status + body, bad Base64, empty audio, limited by times.
curl -s -X PUT "$ctl/fault" --data '{"status": 403, "body": "quota exceeded", "times": 1}' >/dev/null
[[ $(call "$token" dev-1 application/json "$good") == 403 && $(cat answer) == "quota exceeded" ]] || fail "status fault"
[[ $(call "$token" dev-1 application/json "$good") == 200 ]] || fail "fault outlived times"
curl -s -X PUT "$ctl/fault" --data '{"invalidBase64": true}' >/dev/null
call "$token" dev-1 application/json "$good" >/dev/null
py 'import base64, json; base64.b64decode(json.load(open("answer"))["data"]["audioContent"], validate=True)' 2>/dev/null \
  && fail "invalidBase64 decodes"
curl -s -X PUT "$ctl/fault" --data '{"emptyAudio": true}' >/dev/null
call "$token" dev-1 application/json "$good" >/dev/null
py 'import json; assert json.load(open("answer"))["data"]["audioContent"] == ""' || fail "emptyAudio"
curl -s -X DELETE "$ctl/fault" >/dev/null

# --- Credentials at run time: GET never shows the token.
curl -s -X PUT "$ctl/credentials" --data '{"deviceId": "dev-9", "token": "other-token"}' \
  | py 'import json,sys; assert json.load(sys.stdin) == {"deviceId": "dev-9", "tokenSet": True}' || fail "credentials"
[[ $(call other-token dev-9 application/json "$good") == 200 ]] || fail "new credentials"
[[ $(call "$token" dev-1 application/json "$good") == 403 ]] || fail "old credentials still accepted"

# --- The log: every request, the token redacted, whether it matched.
curl -s "$ctl/requests" > requests.json
py '
import json
r = json.load(open("requests.json"))
ok = [e for e in r if e["status"] == 200]
assert ok and all(e["tokenOk"] and e["deviceIdOk"] for e in ok), r
assert any(e["status"] == 403 and not e["tokenOk"] for e in r)
assert all(v == "<redacted>" for e in r for k, v in e["headers"] if k.lower() == "x-qn-device-auth-token")
' || fail "request log"
! grep -q -e "$token" -e other-token requests.json out err || fail "a token was printed"
curl -s -X DELETE "$ctl/requests" >/dev/null
[[ $(curl -s "$ctl/requests") == "[]" ]] || fail "requests not cleared"

# --- Loopback only.
"$sim" --host 0.0.0.0 --cert server.pem --key server.key >/dev/null 2>&1 && fail "listened outside loopback"
echo "speech_sim_test: ok"
