"""Restores one at a time, and the backup schedule with one real minute, seen
from outside. A restore through the API is held up by a table lock taken
with psql: meanwhile a second API restore and an upload answer 409 without
storing anything, and a restore of the console core waits its turn with the
status "BUSY"; once the lock goes, both complete in order. Then a daily
schedule set to the coming minute keeps the newest two backups and leaves
files of other names alone; a restart registers the job again and disabling
removes it at once. Run by stack_test.sh inside a network namespace.

  restore_lock.py <repo> <build-dir> <work-dir> <services.env>
"""
import datetime
import glob
import json
import os
import subprocess
import sys
import threading
import time

from harness import INTERNAL_PORT, Events, Failure, Stack, error_text, http, main_guard, wait_until

ABSENT_MAC = "0242AC1100EE"  # in the backup, never on the network


def step(text):
    print(f"restore_lock: {text}", flush=True)


def expect(cond, text):
    if not cond:
        raise Failure(text)


def device_record(mac, name, platform, sys_id):
    """A device of a backup file, as the service writes it."""
    return {"ID": "", "Name": name, "Mac": mac, "Platform": platform, "SysID": sys_id, "GUID": "",
            "Firmware": "1.0.0", "IP": "127.0.0.1", "State": "CONNECTED", "Info": {}, "ExtraInfo": {},
            "NowPlaying": {}, "Username": "", "Password": "", "Fingerprint": "", "Autolink": None,
            "PendingRestore": False, "BootTime": "0001-01-01T00:00:00Z", "UpdatedAt": "0001-01-01T00:00:00Z",
            "AdoptedAt": "0001-01-01T00:00:00Z", "CreatedAt": "0001-01-01T00:00:00Z"}


class Background:
    """One HTTP call on a thread of its own; join() gives (status, answer)."""

    def __init__(self, method, url, body=None):
        self.result = None
        self.thread = threading.Thread(target=self._run, args=(method, url, body), daemon=True)
        self.thread.start()

    def _run(self, method, url, body):
        try:
            self.result = http(method, url, body, timeout=300)
        except OSError as e:
            self.result = (None, repr(e))

    def join(self, what):
        self.thread.join(300)
        expect(not self.thread.is_alive(), f"{what} never answered")
        return self.result


class TableLock:
    """A psql session holding ACCESS EXCLUSIVE on a table until release()."""

    def __init__(self, stack, table):
        env = dict(os.environ, PGPASSWORD=stack.svc["TAVRI_PG_PASSWORD"])
        self.p = subprocess.Popen(["psql", "-h", "127.0.0.1", "-p", stack.svc["TAVRI_PG_PORT"], "-U", "postgres",
                                   "-d", stack.svc["TAVRI_PG_DB"], "-qtA", "-v", "ON_ERROR_STOP=1"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True, env=env)
        self.p.stdin.write(f"BEGIN;\nLOCK TABLE {table} IN ACCESS EXCLUSIVE MODE;\nSELECT 'held';\n")
        self.p.stdin.flush()
        line = self.p.stdout.readline().strip()
        expect(line == "held", f"psql did not take the lock: {line!r}")

    def release(self):
        if self.p.poll() is None:
            self.p.stdin.write("COMMIT;\n")
            self.p.stdin.close()
            self.p.wait(30)


class Road:
    def __init__(self, stack):
        self.s = stack

    def logs(self):
        """Every line the service logged so far (all its files and its output)."""
        text = self.s.out("service")
        for path in sorted(glob.glob(os.path.join(self.s.work, "logs", "*"))):
            if os.path.isfile(path):
                text += open(path, errors="replace").read()
        return text

    def status(self):
        status, answer = http("GET", f"http://127.0.0.1:{INTERNAL_PORT}/api/velmo/status")
        expect(status == 200, f"GET /velmo/status: {status} {answer}")
        return answer

    def names(self):
        return sorted(n for n in os.listdir(self.folder) if not n.startswith("."))

    def call_ok(self, method, path, body, want):
        status, answer = self.s.call(method, path, body)
        expect(status == want, f"{method} {path}: {status} {error_text(answer) or answer}, wanted {want}")
        return answer

    def run(self):
        s = self.s
        # The schedule's minute is the host's local time: fix it for the service.
        os.environ["TZ"] = "UTC"
        s.write_config()
        self.folder = json.load(open(s.config))["recovery"]["folder"]
        sim = s.start_device_sim(1, "--beacon-period", "1s")[0]
        s.start_service()
        wait_until("discovery of the simulated device",
                   lambda: any(d["mac"] == sim["mac"] for d in s.candidates()), 90, 0.5)
        self.serialised(sim)
        self.schedule()

    def serialised(self, sim):
        s = self.s
        backup = {"Version": 1, "Records": {
            "devices": [device_record(sim["mac"], "Stage", sim["platform"], sim["systemId"]),
                        device_record(ABSENT_MAC, "Cellar", "TPL-PORT", "aa04")],
            "groups": [{"id": "8c000000-0000-4000-8000-000000000001", "name": "Lobby",
                        "metadata": {"devices": [{"mac": sim["mac"]}, {"mac": ABSENT_MAC}]}}],
            "settings": {"space_name": "Road hall",
                         "recovery_settings": {"enabled": False, "max_amt": 1, "repeat": "daily", "time": "00:00"}}}}
        text = json.dumps(backup) + "\n"
        os.makedirs(self.folder, exist_ok=True)
        with open(os.path.join(self.folder, "road-restore.json"), "w") as f:
            f.write(text)
        console_dir = os.path.join(s.work, "console-restore")
        os.makedirs(console_dir, exist_ok=True)
        with open(os.path.join(console_dir, "config.json"), "w") as f:
            f.write(text)
        events = Events()
        velmo = f"http://127.0.0.1:{INTERNAL_PORT}/api/velmo"
        lock = TableLock(s, "devices")
        try:
            step("an API restore waits for the devices table")
            first = Background("POST", s.api + "/space/recovery", {"filename": "road-restore.json"})
            wait_until("the restore to wait for the table lock", lambda: s.sql(
                "SELECT count(*) FROM pg_locks WHERE relation = 'devices'::regclass AND NOT granted") != "0", 60)
            started = events.wait("RESTORE_STARTED", lambda n, b: n == "RESTORE_STARTED")

            step("meanwhile another restore and an upload answer 409 and store nothing")
            status, answer = s.call("POST", "/space/recovery", {"filename": "road-restore.json"})
            expect(status == 409 and error_text(answer) == "a restore is already running",
                   f"second restore: {status} {answer}")
            upload = os.path.join(s.work, "1_1700000000.json")
            with open(upload, "w") as f:
                f.write(text)
            r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-F", f"file=@{upload}",
                                s.api + "/space/recovery/import"], capture_output=True, text=True)
            expect(r.stdout == "409", f"upload during a restore answered {r.stdout}")
            expect("1_1700000000.json" not in self.names(), f"the refused upload was stored: {self.names()}")

            step("the console's restore waits its turn, the status says BUSY")
            console = Background("POST", velmo + "/backup/import", {"dir": console_dir})
            busy = wait_until("status BUSY with a restore percentage",
                              lambda: (st := self.status()).get("controllerStatus") == "BUSY"
                              and "restorePercentage" in st and st, 60)
            expect(busy["restorePercentage"] == 0, f"status while waiting: {busy}")
        finally:
            lock.release()

        step("the lock goes: both restores complete, one after the other")
        status, answer = first.join("the API restore")
        expect(status == 204, f"API restore: {status} {answer}")
        status, answer = console.join("the console's restore")
        expect(status == 200, f"console restore: {status} {answer}")
        ready = self.status()
        expect(ready.get("controllerStatus") == "READY" and "restorePercentage" not in ready,
               f"status after the restores: {ready}")
        done = events.wait("the first RESTORE_COMPLETED", lambda n, b: n == "RESTORE_COMPLETED", started)
        expect(events.items[done][2] == {"result": "success"}, f"first restore: {events.items[done][2]}")
        second = events.wait("the console's RESTORE_STARTED", lambda n, b: n == "RESTORE_STARTED", started + 1)
        expect(second > done, "the console's restore started before the API restore ended")
        last = events.wait("the console's RESTORE_COMPLETED", lambda n, b: n == "RESTORE_COMPLETED", second)
        expect(events.items[last][2] == {"result": "success"}, f"console restore: {events.items[last][2]}")
        percents = [b["percent"] for _, n, b in events.items[started:last] if n == "RESTORE_PROGRESS"]
        expect(percents == [33, 66, 100], f"progress events: {percents} (only the API restore announces them)")
        events.close()

        stored = {d["mac"]: d for d in s.candidates() if d.get("state") != "READY_TO_ADD"}
        expect(set(stored) == {sim["mac"], ABSENT_MAC} and stored[ABSENT_MAC]["state"] == "DISCONNECTED"
               and stored[sim["mac"]]["name"] == "Stage", f"devices after the restores: {stored}")
        groups = self.call_ok("GET", "/groups", None, 200)["data"]
        expect([g["name"] for g in groups] == ["Lobby"], f"groups after the restores: {groups}")

    def schedule(self):
        s = self.s
        step("backups of both name forms in the folder, a daily schedule at the coming minute")
        now = time.time()
        seeded = {"1_100.json": now - 100, "1_200.json": now - 200, "1_300.json": now - 300, "notes.txt": now - 900}
        for name, mtime in seeded.items():
            path = os.path.join(self.folder, name)
            with open(path, "w") as f:
                f.write("{}\n")
            os.utime(path, (mtime, mtime))
        # The minute must still be ahead when the schedule arrives.
        at = datetime.datetime.now(datetime.timezone.utc).replace(second=0, microsecond=0)
        at += datetime.timedelta(minutes=1)
        if (at - datetime.datetime.now(datetime.timezone.utc)).total_seconds() < 20:
            at += datetime.timedelta(minutes=1)
        cron = f"{at.minute} {at.hour} * * *"
        answer = self.call_ok("PATCH", "/space", {"recovery_settings": {
            "enabled": True, "max_amt": 2, "repeat": "daily", "time": at.strftime("%H:%M")}}, 200)
        expect(answer["recovery_settings"].get("cron_expression") == cron, f"stored schedule: {answer}")
        wait_until("the job to be registered", lambda: f"registered backup cronjob: {cron}" in self.logs(), 30)

        step(f"one run at {at:%H:%M} UTC keeps the newest two backups and the other names")
        before = set(self.names())

        def settled():
            names = set(self.names())
            new = names - before
            return new if len(new) == 1 and "1_200.json" not in names and "1_300.json" not in names else None

        new = wait_until("the scheduled backup and its cleanup", settled, 180, 1)
        written = next(iter(new))
        expect(written.startswith("1_") and written.endswith(".json"), f"scheduled file: {written}")
        expect(set(self.names()) == {written, "1_100.json", "notes.txt", "road-restore.json"},
               f"folder after the run: {self.names()}")
        restored = json.load(open(os.path.join(self.folder, written)))
        expect(restored["Version"] == 1 and restored["Records"]["settings"]["space_name"] == "Road hall",
               f"scheduled backup: {restored}")
        log = self.logs()
        for line in ("scheduled backup started", "removing file[1_300.json]", "removing file[1_200.json]"):
            expect(line in log, f"no log line {line!r}")

        step("a restart registers the job again")
        s.stop_service()
        registered = self.logs().count(f"registered backup cronjob: {cron}")
        s.start_service()
        wait_until("the job registered by the restarted service",
                   lambda: self.logs().count(f"registered backup cronjob: {cron}") > registered, 30)

        step("disabling the schedule removes the job at once")
        unregistered = self.logs().count("unregistered backup cronjob: recovery")
        self.call_ok("PATCH", "/space", {"recovery_settings": {
            "enabled": False, "max_amt": 2, "repeat": "daily", "time": at.strftime("%H:%M")}}, 200)
        wait_until("the job to be unregistered",
                   lambda: self.logs().count("unregistered backup cronjob: recovery") > unregistered, 30)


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
