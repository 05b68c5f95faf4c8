"""Firmware through the built service, seen from outside: firmware-sim as the
maker's release and download servers (TLS, trusted through tls.caFile),
device-sim as the devices (each fetches its image from the service's public
route and checks it), console-sim as the console core, the REST API and the
event socket as a front end uses them, and mosquitto_sub/mosquitto_pub as a
peer on the devices' action topics. Run by stack_test.sh inside a network
namespace.

  firmware_road.py <repo> <build-dir> <work-dir> <services.env>
"""
import base64
import hashlib
import json
import os
import secrets
import ssl
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from harness import (CONSOLE_NET, PUBLIC_PORT, Events, Failure, Stack, binme_decode, binme_encode, error_text,
                     http, main_guard, wait_until)


def step(text):
    print(f"firmware_road: {text}", flush=True)


def expect(cond, text):
    if not cond:
        raise Failure(text)


class FirmwareSim:
    def __init__(self, stack):
        certs = os.path.join(stack.work, "certs")
        p = stack._start("firmware-sim", [
            os.path.join(stack.build, "tools/firmware-sim/firmware-sim"), "--host", "127.0.0.1",
            "--cert", os.path.join(certs, "server.cert"), "--key", os.path.join(certs, "server.key"),
            "--public-host", "localhost",
            "--releases", os.path.join(stack.repo, "tools/firmware-sim/releases.example.json")])
        line = wait_until("firmware-sim's ready line",
                          lambda: next((l for l in stack.out("firmware-sim").splitlines() if "ready" in l), None)
                          if p.poll() is None else stack._died("firmware-sim"), 30)
        f = dict(kv.split("=") for kv in line.split() if "=" in kv)
        self.host = f"localhost:{f['port']}"
        self.ctl = f"http://127.0.0.1:{f['control']}"
        self.certs = certs

    def counts(self):
        return http("GET", self.ctl + "/counts")[1]

    def releases(self):
        answer = http("GET", self.ctl + "/releases")[1]
        return answer["releases"] if isinstance(answer, dict) else answer

    def set_releases(self, releases):
        status, _ = http("PUT", self.ctl + "/releases", {"releases": releases})
        expect(status == 200, f"firmware-sim releases: {status}")

    def image(self, path):
        return http("GET", self.ctl + "/images")[1][path]

    def by_hand(self, paths):
        """An HTTPS site serving these images the way a device takes them (with
        X-SHA256-Checksum), as someone upgrading devices by hand would; its URL."""
        ctx = ssl.create_default_context(cafile=os.path.join(self.certs, "root.cert"))
        images = {}
        for path in paths:
            with urllib.request.urlopen(f"https://{self.host}{path}", context=ctx, timeout=30) as resp:
                images[path] = resp.read()

        class Site(BaseHTTPRequestHandler):
            def do_GET(self):
                body = images.get(self.path)
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("X-SHA256-Checksum", base64.b64encode(hashlib.sha256(body).digest()).decode())
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        server = ThreadingHTTPServer(("127.0.0.1", 0), Site)
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(os.path.join(self.certs, "server.cert"), os.path.join(self.certs, "server.key"))
        server.socket = tls.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        return f"https://127.0.0.1:{server.server_address[1]}"


class ActionPeer:
    """mosquitto_sub on every device's action topic (a client sharing no code
    with the service), and mosquitto_pub to act on a device by hand."""

    TOPICS = "+/+/action"

    def __init__(self, stack):
        self.s = stack
        self.port = stack.svc["TAVRI_MQTT_PORT"]
        stack._start("mosquitto_sub", ["mosquitto_sub", "-h", "127.0.0.1", "-p", self.port, "-q", "1",
                                       "-t", self.TOPICS, "-F", "%t %x"])
        # Proves the subscription: a probe published on a matching topic comes back.
        probe = "probe/" + secrets.token_hex(4) + "/action"
        wait_until("mosquitto_sub subscribed", lambda: self.publish(probe, "probe", {})
                   and any(t == probe for t, _, _ in self.messages()), 30, 0.2)

    def messages(self):
        """(topic, header, body) of every message seen, in arrival order."""
        out = []
        for line in self.s.out("mosquitto_sub").splitlines():
            topic, _, payload = line.partition(" ")
            try:
                header, body = binme_decode(bytes.fromhex(payload))
            except ValueError:
                continue
            out.append((topic, header or {}, body))
        return out

    def upgrades(self, start=0):
        """(topic, fw_url) of the fw_upgrade actions from message `start` on."""
        return [(t, (b or {}).get("fw_url")) for t, h, b in self.messages()[start:]
                if h.get("action") == "fw_upgrade"]

    def publish(self, topic, action, body):
        frame = binme_encode({"id": secrets.token_hex(8), "type": "request", "timestamp": int(time.time()),
                              "action": action}, body)
        path = os.path.join(self.s.work, "action.bin")
        with open(path, "wb") as f:
            f.write(frame)
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", self.port, "-q", "1", "-t", topic, "-f", path],
                       check=True, capture_output=True, timeout=30)
        return True


def action_topic(device):
    return f"{device['platform']}/{device['mac'].replace(':', '').upper()}/action"


def console_address():
    """The console's one address outside 127.0.0.0/8, as the namespace has it."""
    out = subprocess.run(["ip", "-4", "-o", "addr", "show"], check=True, capture_output=True, text=True).stdout
    found = [f.split("/")[0] for line in out.splitlines() for f in line.split()[3:4] if not f.startswith("127.")]
    expect(found == [CONSOLE_NET.split("/")[0]], f"the namespace's addresses outside loopback: {found}")
    return found[0]


class Road:
    def __init__(self, stack, fw):
        self.s, self.fw = stack, fw

    def configure(self):
        s = self.s
        s.write_config(adoption_timeout=20)
        cfg = json.load(open(s.config))
        cfg["firmware"].update(
            dir=os.path.join(s.work, "firmware"), metadataHost=self.fw.host, downloadHost=self.fw.host,
            sku={"fen": {"product": "FEN", "platform": "fen", "constraint": ">=4.1.0, <5.0.0"},
                 "tpl-port": {"product": "TPL-PORT", "platform": "tpl-port", "constraint": ">=2.0.0, <3.0.0"}})
        cfg["tls"] = {"caFile": os.path.join(self.fw.certs, "root.cert")}
        with open(s.config, "w") as f:
            json.dump(cfg, f, indent=2)

    def candidates(self, macs):
        def listed():
            found = {d["mac"]: d for d in self.s.candidates() if d.get("state") == "READY_TO_ADD"}
            return found if all(m in found for m in macs) else None

        found = wait_until("discovery of the simulated devices", listed, 90, 0.5)
        return {m: found[m]["id"] for m in macs}

    def fw_actions(self, mac, after=0):
        return [e for e in self.s.sim_events(f"mac={mac}&what=action&name=fw_upgrade&after={after}")]

    def wait_firmware(self, device_id, version):
        return wait_until(f"device {device_id} on firmware {version}",
                          lambda: (v := self.s.device_view(device_id)) and v.get("firmware") == version
                          and v.get("state") == "CONNECTED" and v, 120, 0.2)

    def run(self):
        s, fw = self.s, self.fw
        self.configure()
        devices = s.start_device_sim(2, "--beacon-period", "1s", "--reboot-delay", "500ms")
        fen = next(d for d in devices if d["platform"] == "FEN")
        port = next(d for d in devices if d["platform"] == "TPL-PORT")
        s.start_service()
        events = Events()
        ids = self.candidates([fen["mac"], port["mac"]])
        fen_id, port_id = ids[fen["mac"]], ids[port["mac"]]
        peer = ActionPeer(s)
        console = console_address()
        # The check after start and the one after adoption would both upgrade
        # the device; adopting once the first has run keeps them apart.
        wait_until("the firmware check after start", self.checks_run, 60, 0.2)

        step(f"a device adopted below the minimum ({fen['firmware']}) is told to upgrade and fetches its image")
        status, answer = s.call("POST", "/devices", {"id": fen_id})
        expect(status == 202, f"POST /devices: {status} {answer}")
        action = wait_until("the fw_upgrade action", lambda: self.fw_actions(fen["mac"]), 90, 0.2)[0]
        wait_until("device-sim installing the image",
                   lambda: s.sim_events(f"mac={fen['mac']}&what=firmware&name=installed"), 90, 0.2)
        self.wait_firmware(fen_id, "4.1.13")
        # The URL as an outside client on the broker saw it: the console's own
        # address (not loopback) and the public port; the device fetched it.
        told = peer.upgrades()
        expect(len(told) == 1 and told[0][0] == action_topic(fen), f"fw_upgrade actions on the broker: {told}")
        self.expect_url(told[0][1], console, "FEN/fen-4.1.13.bin")
        fetched = [e["detail"].get("url") for e in s.sim_events(f"mac={fen['mac']}&what=firmware&name=downloading")]
        expect(fetched == [told[0][1]], f"the device fetched {fetched}, was told {told}")
        state_events = [b.get("state") for _, n, b in events.items
                        if isinstance(b, dict) and b.get("id") == fen_id and b.get("state")]
        expect("UPDATING" in state_events, f"no UPDATING state on the event socket: {state_events}")
        expect(state_events.index("UPDATING") < len(state_events) - 1, f"states after upgrade: {state_events}")
        counts = fw.counts()
        expect(counts.get("/data/FEN/fen-4.1.13.bin") == 1, f"upstream downloads: {counts}")
        cached = os.path.join(s.work, "firmware")
        names = [n for _, _, files in os.walk(cached) for n in files]
        expect(names == ["fen-4.1.13.bin"], f"firmware cache holds {names}")
        step(f"upgraded: {action.get('detail')}")

        step("the device itself fetches the same file again from the cache: one upstream GET, same bytes")
        url = f"https://127.0.0.1:{PUBLIC_PORT}/api/v1/firmware/FEN/fen-4.1.13.bin"
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE  # a device does not check the console's certificate
        with urllib.request.urlopen(url, context=ctx, timeout=30) as resp:
            body = resp.read()
            sha = resp.headers.get("X-SHA256-Checksum")
        expect(base64.b64encode(hashlib.sha256(body).digest()).decode() == sha, "checksum header")
        expect(hashlib.sha256(body).hexdigest() == fw.image("/data/FEN/fen-4.1.13.bin")["sha256"].lower(),
               "body differs from firmware-sim's image")
        expect(fw.counts().get("/data/FEN/fen-4.1.13.bin") == 1, f"a second upstream GET: {fw.counts()}")
        for path, want in (("/api/v1/firmware/fen/fen-4.1.13.bin", 400), ("/api/v1/firmware/FEN/..", 400),
                           ("/api/v1/firmware/FEN/other.bin", 404)):
            try:
                urllib.request.urlopen(f"https://127.0.0.1:{PUBLIC_PORT}" + path, context=ctx, timeout=30)
                got = 200
            except urllib.error.HTTPError as e:
                got = e.code
            expect(got == want, f"GET {path}: {got}, wanted {want}")

        step("an optional release: listed by fwcheck and flagged in the console's list, UPGRADE 202, then 400")
        mark = len(events.items)
        rel = fw.releases()
        rel.append({"product": "FEN", "platform": "fen", "version": "4.1.20", "created": "2024-06-01T00:00:00Z",
                    "size": 1048576})
        fw.set_releases(rel)
        # Releases are cached for a day; a new firmware token from the
        # console core clears the cache.
        status, _ = http("PUT", s.console_ctl + "/firmware", {"token": "road-token-2"})
        expect(status == 200, f"console-sim firmware token: {status}")

        def listed():
            status, answer = s.call("GET", "/devices/fwcheck")
            expect(status == 200, f"GET /devices/fwcheck: {status} {answer}")
            return [r for r in answer["data"] if r["device"]["id"] == fen_id]

        update = wait_until("fwcheck listing the optional update", listed, 90, 1)[0]
        expect(update["latest_fw"]["major"] == 4 and update["latest_fw"]["patch"] == 20, f"fwcheck: {update}")
        wait_until("updateAvailable in the console's list",
                   lambda: "updateAvailable" in json.dumps(s.console_devices().get(fen["mac"], {})), 60, 0.5)
        status, answer = s.call("PATCH", f"/devices/{fen_id}/actions/upgrade", {})
        expect(status == 202, f"UPGRADE: {status} {answer}")
        self.wait_firmware(fen_id, "4.1.20")
        status, answer = s.call("PATCH", f"/devices/{fen_id}/actions/upgrade", {})
        expect(status == 400 and "no fw upgrade available" in error_text(answer), f"UPGRADE when current: {status} {answer}")

        step("the adopted port, newer than every allowed release, is left alone")
        status, answer = s.call("POST", "/devices", {"id": port_id})
        expect(status == 202, f"POST /devices (port): {status} {answer}")
        wait_until("the port connected", lambda: (s.device_view(port_id) or {}).get("state") == "CONNECTED", 90, 0.2)
        events.wait("the port's follow-up", lambda n, b: isinstance(b, dict) and b.get("id") == port_id
                    and b.get("state") == "CONNECTED", mark, 60)
        expect(not self.fw_actions(port["mac"]), "the port was told to upgrade")

        step("by hand, while the service runs: the port back to 2.3.1, the FEN back to 4.0.6 (below the minimum)")
        site = fw.by_hand(["/data/TPL-PORT/tpl-port-2.3.1.bin", "/data/FEN/fen-4.0.6.bin"])
        for dev, path in ((port, "/data/TPL-PORT/tpl-port-2.3.1.bin"), (fen, "/data/FEN/fen-4.0.6.bin")):
            peer.publish(action_topic(dev), "fw_upgrade", {"fw_url": site + path})
        self.wait_firmware(port_id, "2.3.1")
        self.wait_firmware(fen_id, "4.0.6")
        events.close()
        s.stop_service()

        step("with the service stopped, newer releases appear: FEN 4.1.21 and TPL-PORT 2.4.1; then a new start")
        fw.set_releases(fw.releases() + [
            {"product": "FEN", "platform": "fen", "version": "4.1.21", "created": "2024-07-01T00:00:00Z",
             "size": 1048576},
            {"product": "TPL-PORT", "platform": "tpl-port", "version": "2.4.1", "created": "2024-07-01T00:00:00Z",
             "size": 1048576}])
        seen, sim_last = len(peer.messages()), s.sim("GET", "/events?what=action")[1]["last"]
        checks = self.checks_run()
        s.start_service()
        events = Events()
        # The check after start must not have run before the front end listens.
        expect(self.checks_run() == checks, "the check after start ran before the event socket was up")

        step("the check after start upgrades the FEN alone and announces the port alone")
        wait_until("the forced upgrade on the broker", lambda: peer.upgrades(seen), 60, 0.2)
        self.wait_firmware(fen_id, "4.1.21")
        events.wait("FW_UPDATE_AVAILABLE", lambda n, b: n == "FW_UPDATE_AVAILABLE", 0, 60)
        upgrades = peer.upgrades(seen)
        expect(len(upgrades) == 1 and upgrades[0][0] == action_topic(fen), f"upgrades after the start: {upgrades}")
        self.expect_url(upgrades[0][1], console, "FEN/fen-4.1.21.bin")
        told_port = s.sim_events(f"mac={port['mac']}&what=action&name=fw_upgrade&after={sim_last}")
        expect(not told_port, f"the port was told to upgrade: {told_port}")
        announced = [b for _, n, b in events.items if n == "FW_UPDATE_AVAILABLE"]
        expect(len(announced) == 1 and isinstance(announced[0], list), f"FW_UPDATE_AVAILABLE events: {announced}")
        expect([(r["device"]["id"], r["latest_fw"]["version"]) for r in announced[0]] == [(port_id, "2.4.1")],
               f"announced: {announced[0]}")
        expect((s.device_view(port_id) or {}).get("firmware") == "2.3.1", "the port's firmware changed")
        events.close()

    def checks_run(self):
        """How many firmware checks (after start or by the schedule) have begun."""
        try:
            return open(os.path.join(self.s.work, "logs", "firmware.log")).read().count("check running...")
        except OSError:
            return 0

    @staticmethod
    def expect_url(text, console, file):
        url = urllib.parse.urlsplit(text or "")
        expect((url.scheme, url.hostname, url.port, url.path) ==
               ("https", console, PUBLIC_PORT, "/api/v1/firmware/" + file), f"fw_url {text}")


def main():
    repo, build, work, env = sys.argv[1:5]
    stack = Stack(repo, build, work, env)

    def run():
        try:
            stack.prepare()
            stack.start_console_sim()
            fw = FirmwareSim(stack)
            Road(stack, fw).run()
            step("passed")
        finally:
            stack.close()
            stack._stop("firmware-sim")
            stack._stop("mosquitto_sub")

    return main_guard(run)


if __name__ == "__main__":
    sys.exit(main())
