"""PlayAudio to many devices at once, through the built service and through
curl calling the same devices directly (see run.sh).

  playaudio_bench.py <repo> <build-dir> <work-dir> <services.env> DEVICES ROUNDS

1. DEVICES device-sim devices are discovered and adopted (in batches of ten).
2. One unmeasured PlayAudio of Chime.mp3 to all of them puts the file on every
   device (uploads), so that the measured calls find it there.
3. Each round has two phases; their order alternates between rounds:
     service  POST /api/v1/am/playAudio with every device as a target: the
              service asks each device for its file list (HTTPS GET) and then
              tells it to play (HTTPS POST), all devices at once;
     curl     the same calls made directly: one `curl --parallel` with every
              device's file-list GET, then one with every device's play POST
              (the same JSON body the service sends).
   Each phase is checked afterwards in device-sim's journal: every device
   answered a play call with 200 during the phase.
4. Printed: both times per round, their medians and service/curl. Exit status
   1 only when a call failed or the stack did not start; the times are
   printed, never judged.

The service's alarm sync (a file-list GET to every target every 10 s) runs
beside the phases as it does in production; it can land inside either one.
"""
import json
import os
import statistics
import subprocess
import sys
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/e2e"))
from harness import INTERNAL_PORT, Failure, Stack, main_guard, wait_until  # noqa: E402

FILE = "Chime.mp3"
CHIME = b"ID3\x03\x00\x00\x00\x00\x00\x00" + bytes(range(256)) * 256  # 64 KiB
DEVICE_PORT = 8080  # device-sim's HTTPS API, beside its adoption endpoint
BATCH = 10
PAYLOAD = json.dumps({"enable": True, "filename": FILE, "repeat": 1, "type": "mp3"}, separators=(",", ":"))


def say(text):
    print(f"playaudio_bench: {text}", flush=True)


def post(path, body, timeout=600):
    req = urllib.request.Request(f"http://127.0.0.1:{INTERNAL_PORT}/api/v1{path}", data=json.dumps(body).encode(),
                                 method="POST", headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            return resp.status, json.loads(resp.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")


class Bench:
    def __init__(self, stack, count, rounds):
        self.s, self.count, self.rounds = stack, count, rounds

    def configure(self):
        s = self.s
        s.write_config(adoption_timeout=60)
        cfg = json.load(open(s.config))
        cfg["firmware"]["port"] = cfg["alarm"]["firmwarePort"] = DEVICE_PORT
        os.makedirs(cfg["alarm"]["path"], exist_ok=True)
        with open(os.path.join(cfg["alarm"]["path"], FILE), "wb") as f:
            f.write(CHIME)
        with open(s.config, "w") as f:
            json.dump(cfg, f, indent=2)

    def adopt_all(self, macs):
        s = self.s

        def listed():
            found = {d["mac"]: d for d in s.candidates() if d.get("state") == "READY_TO_ADD"}
            return found if all(m in found for m in macs) else None

        found = wait_until("discovery of every device", listed, 180, 0.5)
        ids = {m: found[m]["id"] for m in macs}
        for at in range(0, len(macs), BATCH):
            batch = macs[at:at + BATCH]
            for m in batch:
                status, answer = s.call("POST", "/devices", {"id": ids[m]})
                if status != 202:
                    raise Failure(f"POST /devices for {m}: {status} {answer}")

            def connected():
                states = {d["mac"]: d.get("state") for d in s.candidates()}
                return all(states.get(m) == "CONNECTED" for m in batch)

            wait_until(f"devices {at + 1}..{at + len(batch)} connected", connected, 300, 0.5)
        return ids

    def mark(self):
        return self.s.sim("GET", "/events?what=-")[1]["last"]

    def check_played(self, since, phase):
        """Every device answered a play call with 200 after journal seq `since`."""
        played = {e["mac"] for e in self.s.sim_events(f"what=api&name=alarm-manager&after={since}")
                  if e["detail"].get("status") == 200}
        missing = [m for m in self.macs if m not in played]
        if missing:
            raise Failure(f"{phase}: {len(missing)} devices were not told to play: {missing[:5]}")

    def service_phase(self):
        since = self.mark()
        t0 = time.perf_counter()
        status, answer = post("/am/playAudio", {"audioFile": FILE, "repeatTimes": 1,
                                                "targetIDs": [self.ids[m] for m in self.macs]})
        elapsed = time.perf_counter() - t0
        want = f"Audio playback triggered on {self.count}/{self.count} devices"
        if status != 200 or not str((answer or {}).get("message", "")).startswith(want):
            raise Failure(f"playAudio: {status} {answer}")
        self.check_played(since, "service")
        return elapsed

    def curl(self, urls, *extra):
        cfg = os.path.join(self.s.work, "curl.cfg")
        with open(cfg, "w") as f:
            for u in urls:
                f.write(f'url = "{u}"\noutput = "/dev/null"\n')
        # Devices present self-issued certificates; the service does not check them either.
        argv = ["curl", "--parallel", "--parallel-immediate", "--parallel-max", str(len(urls)), "-k", "-s",
                "-m", "30", "-w", "%{http_code}\\n", *extra, "-K", cfg]
        r = subprocess.run(argv, capture_output=True, text=True)
        codes = r.stdout.split()
        if codes.count("200") != len(urls):
            raise Failure(f"curl {' '.join(extra)}: status {r.returncode}, codes {codes}, {r.stderr[-500:]}")

    def curl_phase(self):
        since = self.mark()
        ips = [self.ip[m] for m in self.macs]
        lists = [f"https://{ip}:{DEVICE_PORT}/api/public/alarm_manager_file_list" for ip in ips]
        plays = [f"https://{ip}:{DEVICE_PORT}/api/public/alarm-manager" for ip in ips]
        t0 = time.perf_counter()
        self.curl(lists)
        self.curl(plays, "-H", "Content-Type: application/json", "--data-raw", PAYLOAD)
        elapsed = time.perf_counter() - t0
        self.check_played(since, "curl")
        return elapsed

    def run(self):
        s = self.s
        self.configure()
        devices = s.start_device_sim(self.count, "--beacon-period", "1s")
        self.macs = [d["mac"] for d in devices]
        self.ip = {d["mac"]: d["ip"] for d in devices}
        s.start_service()
        t0 = time.monotonic()
        self.ids = self.adopt_all(self.macs)
        say(f"{self.count} devices adopted in {time.monotonic() - t0:.1f} s")

        # Unmeasured: uploads the file wherever it is missing.
        status, answer = post("/am/playAudio", {"audioFile": FILE, "targetIDs": [self.ids[m] for m in self.macs]})
        if status != 200:
            raise Failure(f"warm-up playAudio: {status} {answer}")
        for m in self.macs:
            files = s.sim("GET", f"/devices/{m}")[1].get("audioFiles") or []
            if not any(f["name"] == FILE and f["size"] == len(CHIME) for f in files):
                raise Failure(f"{FILE} did not reach {m}: {files}")

        say(f"{self.count} devices, {self.rounds} rounds; service: POST /api/v1/am/playAudio; "
            f"curl: --parallel file lists, then --parallel plays")
        rows = []
        for r in range(self.rounds):
            order = ("service", "curl") if r % 2 == 0 else ("curl", "service")
            row = {}
            for phase in order:
                row[phase] = self.service_phase() if phase == "service" else self.curl_phase()
            rows.append(row)
            say(f"round {r + 1} ({' -> '.join(order)}): service {row['service'] * 1e3:8.1f} ms, "
                f"curl {row['curl'] * 1e3:8.1f} ms, service/curl {row['service'] / row['curl']:6.2f}")
        med = {k: statistics.median(row[k] for row in rows) for k in ("service", "curl")}
        say(f"medians over {len(rows)} rounds: service {med['service'] * 1e3:.1f} ms, "
            f"curl {med['curl'] * 1e3:.1f} ms, service/curl {med['service'] / med['curl']:.2f}")


def main():
    repo, build, work, env = sys.argv[1:5]
    count, rounds = int(sys.argv[5]), int(sys.argv[6])
    stack = Stack(repo, build, work, env)

    def run():
        try:
            stack.prepare()
            stack.start_console_sim()
            Bench(stack, count, rounds).run()
        finally:
            stack.close()

    return main_guard(run)


if __name__ == "__main__":
    sys.exit(main())
