"""Alarms through the built service, seen from outside: the alarm directory
synced to adopted device-sim devices, a prepared file played, a spoken alarm
made by speech-sim (the cloud speech service) with console-sim's cloud
identity, stopped, talk-PA switched on two devices, and after a restart the
spoken alarm played again from the cache. The audio is made with sox and read
back with soxi (Debian's sox and libsox-fmt-mp3). Run by stack_test.sh inside
a network namespace.

  alarm_road.py <repo> <build-dir> <work-dir> <services.env>
"""
import hashlib
import json
import os
import subprocess
import sys
import urllib.error
import urllib.request
import zlib

from harness import INTERNAL_PORT, Failure, Stack, main_guard, wait_until

# A real MP3, so that what the devices get is something a player reads.
BELL_SOX = ["-n", "-r", "44100", "-c", "1", "{out}", "synth", "1", "sine", "880"]


def step(text):
    print(f"alarm_road: {text}", flush=True)


def expect(cond, text):
    if not cond:
        raise Failure(text)


def soxi(path):
    """(type, duration in seconds) that soxi reads from the file."""
    def ask(flag):
        r = subprocess.run(["soxi", flag, path], capture_output=True, text=True)
        expect(r.returncode == 0, f"soxi {flag} {path}: {r.stderr.strip()}")
        return r.stdout.strip()
    return ask("-t"), float(ask("-D"))


def post(path, body, headers=None):
    """(status, decoded JSON) of a POST to the internal API."""
    req = urllib.request.Request(f"http://127.0.0.1:{INTERNAL_PORT}/api/v1{path}", data=json.dumps(body).encode(),
                                 method="POST", headers={"Content-Type": "application/json", **(headers or {})})
    try:
        with urllib.request.urlopen(req, timeout=120) as resp:
            return resp.status, json.loads(resp.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")


class Road:
    def __init__(self, stack):
        self.s = stack

    def start_speech_sim(self):
        s = self.s
        certs = os.path.join(s.work, "certs")
        p = s._start("speech-sim", [os.path.join(s.repo, "tools/speech-sim/speech-sim"), "--host", "127.0.0.1",
                                    "--cert", os.path.join(certs, "server.cert"),
                                    "--key", os.path.join(certs, "server.key")])
        line = wait_until("speech-sim's ready line",
                          lambda: next((l for l in s.out("speech-sim").splitlines() if "ready" in l), None)
                          if p.poll() is None else s._died("speech-sim"), 30)
        f = dict(kv.split("=") for kv in line.split() if "=" in kv)
        self.speech = f"localhost:{f['port']}"
        self.speech_ctl = f"http://127.0.0.1:{f['control']}"

    def configure(self):
        s = self.s
        s.write_config(adoption_timeout=20)
        cfg = json.load(open(s.config))
        cfg["tts"] = {"productionHost": self.speech, "stagingHost": self.speech}
        cfg["tls"] = {"caFile": os.path.join(s.work, "certs/root.cert")}
        # device-sim serves its HTTPS API beside its adoption endpoint.
        cfg["firmware"]["port"] = cfg["alarm"]["firmwarePort"] = 8080
        self.alarm_dir = cfg["alarm"]["path"]
        os.makedirs(self.alarm_dir, exist_ok=True)
        bell = os.path.join(self.alarm_dir, "Bell.mp3")
        r = subprocess.run(["sox"] + [a.format(out=bell) for a in BELL_SOX], capture_output=True, text=True)
        expect(r.returncode == 0, f"sox could not make {bell}: {r.stderr.strip()}")
        kind, seconds = soxi(bell)
        expect(kind == "mp3" and seconds > 0.9, f"the sox-made bell reads as {kind}, {seconds} s")
        self.bell_size = os.path.getsize(bell)
        with open(bell, "rb") as f:
            self.bell_sha = hashlib.sha256(f.read()).hexdigest()
        with open(s.config, "w") as f:
            json.dump(cfg, f, indent=2)

    def device(self, mac):
        return self.s.sim("GET", f"/devices/{mac}")[1]

    def run(self):
        s = self.s
        self.start_speech_sim()
        self.configure()
        devices = s.start_device_sim(2, "--beacon-period", "1s")
        macs = [d["mac"] for d in devices]
        s.start_service()

        def listed():
            found = {d["mac"]: d for d in s.candidates() if d.get("state") == "READY_TO_ADD"}
            return found if all(m in found for m in macs) else None

        found = wait_until("discovery of the simulated devices", listed, 90, 0.5)
        ids = {m: found[m]["id"] for m in macs}
        for m in macs:
            status, answer = s.call("POST", "/devices", {"id": ids[m]})
            expect(status == 202, f"POST /devices: {status} {answer}")
        for m in macs:
            wait_until(f"{m} connected", lambda: (s.device_view(ids[m]) or {}).get("state") == "CONNECTED", 90, 0.2)

        step("the alarm directory (a sox-made MP3) reaches every adopted device byte for byte")
        for m in macs:
            wait_until(f"Bell.mp3 on {m}", lambda: any(f["name"] == "Bell.mp3" and f.get("sha256") == self.bell_sha
                                                      for f in self.device(m).get("audioFiles") or []), 60, 0.5)
        uploads = s.sim_events(f"mac={macs[0]}&what=api&name=upload")
        expect(uploads and uploads[0]["detail"].get("file") == "Bell.mp3"
               and uploads[0]["detail"].get("size") == self.bell_size, f"upload journal: {uploads}")

        step("the targets list the streaming port (platforms with PORT); PlayAudio plays the file on one device")
        port = next(d["mac"] for d in devices if d["platform"] == "TPL-PORT")
        status, answer = urllib_get("/am/actionDevices")
        expect(status == 200 and [r["value"] for r in answer] == [ids[port]], f"actionDevices: {answer}")
        status, answer = post("/am/playAudio", {"audioFile": "Bell.mp3", "repeatTimes": 2, "targetIDs": [ids[macs[0]]]})
        expect(status == 200, f"playAudio: {status} {answer}")
        alarm = wait_until("the device playing", lambda: self.device(macs[0]).get("alarm"), 30, 0.2)
        expect(alarm.get("filename") == "Bell.mp3" and alarm.get("repeat") == 2, f"alarm on the device: {alarm}")

        step("a spoken alarm: speech-sim makes the MP3, both devices get it and play it")
        text = "Please leave the building"
        name = "tts_%08x.mp3" % (zlib.crc32(text.encode()) & 0xffffffff)
        status, answer = post("/am/action", {"data": {"tts": text, "volume": 30}, "target_ids": [ids[m] for m in macs]},
                              {"x-action-id": "AUDIO_PLAYBACK"})
        expect(status == 200 and answer["data"]["success"] is True, f"AUDIO_PLAYBACK: {status} {answer}")
        path = os.path.join(self.alarm_dir, name)
        expect(os.path.exists(path), f"no {name} in the alarm directory")
        digest = hashlib.sha256(open(path, "rb").read()).hexdigest()
        kind, seconds = soxi(path)
        expect(kind == "mp3" and seconds > 0, f"soxi reads {name} as {kind}, {seconds} s")
        for m in macs:
            d = self.device(m)
            expect((d.get("alarm") or {}).get("filename") == name, f"{m} plays {d.get('alarm')}")
            expect(any(f["name"] == name and f.get("sha256") == digest for f in d.get("audioFiles") or []),
                   f"{m} files: {d.get('audioFiles')}")
        calls = http_json(self.speech_ctl + "/requests")
        step(f"speech calls so far: {len(calls)}; {name} sha256 {digest[:12]}")
        status, answer = post("/am/action", {"data": {"tts": text}, "target_ids": [ids[macs[0]]]},
                              {"x-action-id": "AUDIO_PLAYBACK"})
        expect(status == 200 and answer["data"]["success"] is True, f"second AUDIO_PLAYBACK: {status} {answer}")
        expect(len(http_json(self.speech_ctl + "/requests")) == len(calls), "the same text was synthesised again")

        step("AUDIO_STOP stops both")
        status, answer = post("/am/action", {"target_ids": [ids[m] for m in macs]}, {"x-action-id": "AUDIO_STOP"})
        expect(status == 200 and answer["data"]["success"] is True, f"AUDIO_STOP: {status} {answer}")
        for m in macs:
            expect((self.device(m).get("alarm") or {}).get("enable") is False, f"{m}: {self.device(m).get('alarm')}")

        step("talk-PA on both devices, one answering 204")
        s.sim("PUT", f"/devices/{macs[1]}/script", {"api": {"talk-pa": 204}})
        status, answer = post("/stream/talk-pa", {"enable": True, "deviceIDs": [ids[m] for m in macs]})
        expect(status == 200 and answer["message"] == "Talk-PA enabled successfully on all 2 devices",
               f"talk-PA: {status} {answer}")
        expect(self.device(macs[0]).get("talkPa", {}).get("enable") is True, f"talk-PA state: {self.device(macs[0])}")

        step("after a restart the same spoken alarm comes from the cache: no speech call, both devices play it")
        s.stop_service()
        s.start_service()
        for m in macs:
            wait_until(f"{m} connected again", lambda: (s.device_view(ids[m]) or {}).get("state") == "CONNECTED",
                       90, 0.2)
        status, answer = post("/am/action", {"data": {"tts": text}, "target_ids": [ids[m] for m in macs]},
                              {"x-action-id": "AUDIO_PLAYBACK"})
        expect(status == 200 and answer["data"]["success"] is True, f"AUDIO_PLAYBACK after restart: {status} {answer}")
        expect(len(http_json(self.speech_ctl + "/requests")) == len(calls), "the text was synthesised again after a restart")
        expect(hashlib.sha256(open(path, "rb").read()).hexdigest() == digest, f"{name} changed after the restart")
        for m in macs:
            alarm = self.device(m).get("alarm") or {}
            expect(alarm.get("filename") == name and alarm.get("enable") is True, f"{m} after restart: {alarm}")


def http_json(url):
    with urllib.request.urlopen(url, timeout=30) as resp:
        return json.loads(resp.read())


def urllib_get(path):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{INTERNAL_PORT}/api/v1{path}", timeout=30) as resp:
            return resp.status, json.loads(resp.read())
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def main():
    repo, build, work, env = sys.argv[1:5]
    stack = Stack(repo, build, work, env)

    def run():
        try:
            stack.prepare()
            stack.start_console_sim()
            Road(stack).run()
            step("passed")
        finally:
            stack.close()
            stack._stop("speech-sim")

    return main_guard(run)


if __name__ == "__main__":
    sys.exit(main())
