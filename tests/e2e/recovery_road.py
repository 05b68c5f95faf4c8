"""A console replaced through its backup, seen from outside: console A adopts
two device-sim devices, gives one an SSH password, groups them, names the
space and schedules backups; its export is imported by a fresh console B
(a database of its own, the same password key file) while the devices are
silent; the devices then return and B adopts them again. Run by
stack_test.sh inside a network namespace.

  recovery_road.py <repo> <build-dir> <work-dir> <services.env>
"""
import json
import os
import signal
import subprocess
import sys
import uuid

from harness import INTERNAL_PORT, Failure, Stack, error_text, main_guard, wait_until

PASSWORD = "Road-pa55word"


def step(text):
    print(f"recovery_road: {text}", flush=True)


def expect(cond, text):
    if not cond:
        raise Failure(text)


class Road:
    def __init__(self, stack):
        self.s = stack

    def candidates(self, macs):
        def listed():
            found = {d["mac"]: d for d in self.s.candidates() if d.get("state") == "READY_TO_ADD"}
            return found if all(m in found for m in macs) else None

        found = wait_until("discovery of the simulated devices", listed, 90, 0.5)
        return {m: found[m]["id"] for m in macs}

    def wait_state(self, device_id, state, timeout=90):
        return wait_until(f"device {device_id} in state {state}",
                          lambda: (v := self.s.device_view(device_id)) and v["state"] == state and v, timeout, 0.2)

    def call_ok(self, method, path, body, want):
        status, answer = self.s.call(method, path, body)
        expect(status == want, f"{method} {path}: {status} {answer}, wanted {want}")
        return answer

    def space(self):
        status, answer = self.s.call("GET", "/space")
        expect(status == 200, f"GET /space: {status} {answer}")
        return answer

    def console_b(self):
        """B's configuration: its own database, folders and logs; the same key file."""
        s = self.s
        cfg = json.load(open(s.config))
        s.sql("DROP DATABASE IF EXISTS tavri_b")
        s.sql("CREATE DATABASE tavri_b")
        cfg["database"]["db"] = "tavri_b"
        b = os.path.join(s.work, "b")
        cfg["log"].update(folder=os.path.join(b, "logs"), errorLog=os.path.join(b, "logs/error.log"))
        cfg["recovery"]["folder"] = os.path.join(b, "backups")
        s.config = os.path.join(s.work, "config-b.json")
        fd = os.open(s.config, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(cfg, f, indent=2)

    def run(self):
        s = self.s
        s.write_config(adoption_timeout=20)
        devices = s.start_device_sim(2, "--beacon-period", "1s", "--reboot-delay", "300ms")
        macs = [d["mac"] for d in devices]
        s.start_service()
        ids = self.candidates(macs)

        step("console A adopts two devices, sets a password and a name, groups them, names the space")
        for mac in macs:
            self.call_ok("POST", "/devices", {"id": ids[mac]}, 202)
        for mac in macs:
            self.wait_state(ids[mac], "CONNECTED")
        first, second = macs
        self.call_ok("PATCH", f"/devices/{ids[first]}", {"name": "Stage left", "password": PASSWORD}, 200)
        names = {mac: s.device_view(ids[mac])["name"] for mac in macs}
        expect(names[first] == "Stage left", f"renamed: {names}")
        self.call_ok("POST", "/groups", {"name": "Lobby", "devices": [ids[m] for m in macs]}, 200)
        self.call_ok("POST", "/space", {"space_name": "Head office"}, 202)
        schedule = {"enabled": True, "max_amt": 3, "repeat": "weekly", "days": "mon,fri", "time": "03:30"}
        self.call_ok("PATCH", "/space", {"recovery_settings": schedule}, 200)
        space_a = self.space()

        step("A's export is taken with curl; A stops and the devices fall silent")
        exported = os.path.join(s.work, "console-a.json")
        r = subprocess.run(["curl", "-sf", "-o", exported, f"http://127.0.0.1:{INTERNAL_PORT}/api/v1/space/recovery/export"])
        expect(r.returncode == 0, f"export: curl exit {r.returncode}")
        text = open(exported).read()
        expect(PASSWORD not in text, "the export holds the password in clear")
        s.stop_service()
        sim = s.procs["device-sim"]
        os.kill(sim.pid, signal.SIGSTOP)

        try:
            step("console B, fresh, imports A's backup")
            self.console_b()
            s.start_service()
            app_b = s.application_id("tavri_b")
            r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-F", f"file=@{exported}",
                                f"http://127.0.0.1:{INTERNAL_PORT}/api/v1/space/recovery/import"],
                               capture_output=True, text=True)
            expect(r.stdout == "204", f"import answered {r.stdout}")
            listed = {d["mac"]: d for d in s.call("GET", "/devices")[1]["data"] if d.get("state") != "READY_TO_ADD"}
            for mac in macs:
                want = str(uuid.uuid3(uuid.UUID(app_b), mac))
                d = listed.get(mac)
                expect(d and d["id"] == want and d["state"] == "DISCONNECTED",
                       f"device {mac} after import: {d}, wanted id {want} DISCONNECTED")
                expect(d["name"] == names[mac], f"name of {mac}: {d['name']}")
            groups = s.call("GET", "/groups")[1]["data"]
            expect(len(groups) == 1 and groups[0]["name"] == "Lobby"
                   and sorted(x["id"] if isinstance(x, dict) else x for x in groups[0]["devices"])
                   == sorted(str(uuid.uuid3(uuid.UUID(app_b), m)) for m in macs), f"groups after import: {groups}")
            space_b = self.space()
            expect(space_b["space_name"] == space_a["space_name"]
                   and space_b["recovery_settings"] == space_a["recovery_settings"], f"space: {space_b} vs {space_a}")

            step("the restored password opens to A's: the same password changes nothing")
            b_first = str(uuid.uuid3(uuid.UUID(app_b), first))
            status, answer = s.call("PATCH", f"/devices/{b_first}", {"password": PASSWORD})
            expect(status == 200, f"PATCH with the same password: {status} {error_text(answer) or answer}")
        finally:
            os.kill(sim.pid, signal.SIGCONT)

        step("the devices return and B adopts them again, names kept")
        for mac in macs:
            d = self.wait_state(str(uuid.uuid3(uuid.UUID(app_b), mac)), "CONNECTED", 180)
            expect(d["name"] == names[mac], f"name of {mac} after re-adoption: {d['name']}")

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

    return main_guard(run)


if __name__ == "__main__":
    sys.exit(main())
