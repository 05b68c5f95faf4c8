"""Firmware through the built service, seen from outside: firmware-sim as the
maker's release and download servers (TLS, trusted through tls.caFile),
device-sim as the devices (each fetches its image from the service's public
route and checks it), console-sim as the console core, the REST API and the
event socket as a front end uses them. Run by stack_test.sh inside a network
namespace.

  firmware_road.py <repo> <build-dir> <work-dir> <services.env>
"""
import base64
import hashlib
import json
import os
import ssl
import sys
import urllib.error
import urllib.request

from harness import PUBLIC_PORT, Events, Failure, Stack, error_text, http, main_guard, wait_until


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

        step(f"a device adopted below the minimum ({fen['firmware']}) is told to upgrade and fetches its image")
        status, answer = s.call("POST", "/devices", {"id": fen_id})
        expect(status == 202, f"POST /devices: {status} {answer}")
        action = wait_until("the fw_upgrade action", lambda: self.fw_actions(fen["mac"]), 90, 0.2)[0]
        wait_until("device-sim installing the image",
                   lambda: s.sim_events(f"mac={fen['mac']}&what=firmware&name=installed"), 90, 0.2)
        self.wait_firmware(fen_id, "4.1.13")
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
        events.close()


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

    return main_guard(run)


if __name__ == "__main__":
    sys.exit(main())
