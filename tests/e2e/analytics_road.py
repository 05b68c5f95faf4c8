"""Usage statistics and analytics reporting through the built service, seen
from outside: analytics-sim as the trace and crash-report services (a "dev"
and a "prod" listener), device-sim as the devices, console-sim as the console
core (whose identity the traces carry), the debug statistics API. Run by
stack_test.sh inside a network namespace.

  analytics_road.py <repo> <build-dir> <work-dir> <services.env>
"""
import json
import os
import re
import subprocess
import sys
import time

from harness import Failure, Stack, http, main_guard, wait_until

ADOPTION_TIMEOUT_S = 8


def step(text):
    print(f"analytics_road: {text}", flush=True)


def expect(cond, text):
    if not cond:
        raise Failure(text)


class Sim:
    """analytics-sim of this run."""

    def __init__(self, stack):
        self.s = stack
        p = stack._start("analytics-sim", [os.path.join(stack.build, "tools/analytics-sim/analytics-sim")])
        line = wait_until("analytics-sim's ready line",
                          lambda: next((l for l in stack.out("analytics-sim").splitlines() if "ready" in l), None)
                          if p.poll() is None else stack._died("analytics-sim"), 30)
        f = dict(kv.split("=") for kv in line.split() if "=" in kv)
        self.dev, self.prod = f"http://127.0.0.1:{f['dev']}", f"http://127.0.0.1:{f['prod']}"
        self.ctl = f"http://127.0.0.1:{f['control']}"

    def requests(self):
        return http("GET", self.ctl + "/requests")[1]

    def traces(self, type_=None, after=0):
        out = []
        for r in self.requests():
            if r["path"] != "/traces" or r["seq"] <= after or not isinstance(r.get("json"), dict):
                continue
            body = r["json"]
            if type_ is None or body["meta"]["type"] == type_:
                out.append(r)
        return out

    def wait_trace(self, type_, pred=lambda data, r: True, after=0, timeout=90):
        def found():
            for r in self.traces(type_, after):
                data = json.loads(r["json"]["traces"][0]["payload"]["data"])
                if pred(data, r):
                    return r, data
            return None

        return wait_until(f"a {type_} trace", found, timeout, 0.2)

    def last_seq(self):
        reqs = self.requests()
        return reqs[-1]["seq"] if reqs else 0

    def script(self, body):
        status, _ = http("PUT", self.ctl + "/script", body)
        expect(status == 200, f"analytics-sim script: {status}")


class Road:
    def __init__(self, stack, sim):
        self.s, self.sim = stack, sim

    def configure(self, release_env):
        """The run's configuration: debug routes, a profile run every minute,
        the services at analytics-sim; `release_env` None drops the section."""
        s = self.s
        s.write_config(adoption_timeout=ADOPTION_TIMEOUT_S, log_level="debug")
        cfg = json.load(open(s.config))
        cfg["debug"] = True
        cfg["analytics"] = {"cron": "* * * * *", "traceURL": self.sim.prod, "traceDevURL": self.sim.dev,
                            "crashURL": self.sim.prod, "crashDevURL": self.sim.dev}
        if release_env is None:
            cfg.pop("release", None)
        else:
            cfg["release"] = {"env": release_env}
        with open(s.config, "w") as f:
            json.dump(cfg, f, indent=2)
        self.log_dir = cfg["log"]["folder"]

    def analytics_log(self):
        try:
            return open(os.path.join(self.log_dir, "analytics.log"), errors="replace").read()
        except OSError:
            return ""

    def candidates(self, macs):
        def listed():
            found = {d["mac"]: d for d in self.s.candidates() if d.get("state") == "READY_TO_ADD"}
            return found if all(m in found for m in macs) else None

        found = wait_until("discovery of the simulated devices", listed, 90, 0.5)
        return {m: found[m]["id"] for m in macs}

    def report(self, mac, device_id, source, service=""):
        body = {"locating": False, "volume": 40, "source": source, "stream_playing": source == "streaming",
                "service": service, "upgrade_status": ""}
        status, answer = self.s.sim("POST", f"/devices/{mac}/report", {"name": "info", "body": body})
        expect(status == 200, f"device-sim report: {status} {answer}")
        wait_until(f"source {source} stored", lambda: (self.s.device_view(device_id) or {}).get("info", {})
                   .get("source") == source, 30, 0.1)

    def stats(self, device_id):
        status, answer = self.s.call("GET", f"/info/analytics/{device_id}")
        expect(status == 200, f"GET /info/analytics/{device_id}: {status} {answer}")
        return answer["data"]

    def run(self):
        s, sim = self.s, self.sim
        console = http("GET", s.console_ctl + "/info")[1]
        self.configure("dev")
        devices = s.start_device_sim(2, "--beacon-period", "1s")
        macs = [d["mac"] for d in devices]
        s.start_service()
        app_id = s.application_id()
        ids = self.candidates(macs)
        good, silent = macs

        step("an adoption sends \"adoption\" to the dev host with the console's identity")
        status, answer = s.call("POST", "/devices", {"id": ids[good]})
        expect(status == 202, f"POST /devices: {status} {answer}")
        r, data = sim.wait_trace("adoption", lambda d, r: d["id"] == ids[good])
        expect(r["listener"] == "dev", f"adoption trace reached {r['listener']}")
        expect(data["adopt_success"] is True, f"adoption trace: {data}")
        expect(data["adopt_end"] != "0001-01-01T00:00:00Z", f"adoption trace end: {data}")
        meta = r["json"]["meta"]
        expect(meta["namespace"] == "tavri:play:application", f"namespace: {meta}")
        want = {"console_model": console["hardware"]["shortname"],
                "console_firmware_version": console["hardware"]["firmwareVersion"],
                "anonymous_console_id": console["anonymous_device_id"],
                "anonymous_application_id": app_id}
        for k, v in want.items():
            expect(meta["meta"].get(k) == v, f"identity {k}: {meta['meta']} wanted {v}")
        expect(r["json"]["traces"][0].get("meta") == {"mode": "console"}, f"extra meta: {r['json']}")

        step("an adoption that times out sends \"adoption\" with adopt_success false and the zero time")
        status, _ = s.sim("PUT", f"/devices/{silent}/script", {"callback": False})
        expect(status == 200, "device-sim script")
        status, answer = s.call("POST", "/devices", {"id": ids[silent]})
        expect(status == 202, f"POST /devices (silent): {status} {answer}")
        _, data = sim.wait_trace("adoption", lambda d, r: d["id"] == ids[silent], timeout=ADOPTION_TIMEOUT_S + 60)
        expect(data["adopt_success"] is False and data["adopt_end"] == "0001-01-01T00:00:00Z", f"timed out: {data}")

        step("reports of line-in, then spotify, are credited to the device's statistics")
        wait_until("the adopted device connected",
                   lambda: (s.device_view(ids[good]) or {}).get("state") == "CONNECTED", 60, 0.2)
        self.report(good, ids[good], "lineIn")
        t0 = time.monotonic()
        time.sleep(3)
        self.report(good, ids[good], "streaming", "spotify")
        line_in = self.stats(ids[good])["source"]["line_in"]
        expect(line_in >= 3 and line_in <= int(time.monotonic() - t0) + 1, f"line_in {line_in}")
        time.sleep(2)
        self.report(good, ids[good], "speakers")
        spotify = self.stats(ids[good])["source"]["streaming"]["spotify"]
        expect(spotify >= 2, f"spotify {spotify}")
        status, answer = s.call("GET", "/info/analytics")
        expect(status == 200 and answer["data"]["source"]["line_in"] >= line_in, f"aggregate: {status} {answer}")

        step("a profile run without groups: usage_profile, device_profile 10 s later, no group_profile")
        mark = sim.last_seq()
        r1, usage = sim.wait_trace("usage_profile", after=mark, timeout=90)
        expect(usage["source"]["line_in"] >= line_in, f"usage profile: {usage}")
        r2, profile = sim.wait_trace("device_profile", after=mark, timeout=40)
        expect(r2["time"] - r1["time"] >= 9.5, f"device_profile {r2['time'] - r1['time']:.1f} s after usage_profile")
        expect(profile["amt"] >= 1 and any(d["id"] == ids[good] for d in profile["devices"]), f"profile: {profile}")
        wait_until("the no-groups line", lambda: "group profile: no groups found" in self.analytics_log(), 30)
        expect(not sim.traces("group_profile"), "a group_profile without groups")

        step("with a group: group_profile; a 200 answer is logged as not accepted")
        status, answer = s.call("POST", "/groups", {"name": "Lobby", "devices": [ids[good]]})
        expect(status == 200, f"POST /groups: {status} {answer}")
        group_id = answer["data"]["id"]
        sim.script({"path": "/traces", "status": 200, "times": 1})
        mark = sim.last_seq()
        _, groups = sim.wait_trace("group_profile", after=mark, timeout=120)
        expect(groups["amt"] == 1 and groups["groups"] == [{"id": group_id, "device_amt": 1}], f"groups: {groups}")
        expect("sent trace was not accepted, status code: 200" in self.analytics_log(), "no 'not accepted' line")
        s.stop_service()

        step("without a release section the production host is reached")
        mark = sim.last_seq()
        self.configure(None)
        s.start_service()
        r, _ = sim.wait_trace("usage_profile", after=mark, timeout=90)
        expect(r["listener"] == "prod", f"usage_profile reached {r['listener']}")
        s.stop_service()

        step("a fault in Start sends a crash report and ends the process with status 1")
        mark = sim.last_seq()
        p = s._start("service", [s.service_bin(), "-c", s.config], cwd=s.repo,
                     env=dict(os.environ, TAVRI_INJECT_FAULT="start"))
        rc = p.wait(120)
        s.procs.pop("service", None)
        s.logs.pop("service").close()
        expect(rc == 1, f"exit status {rc} after the injected fault")
        crash = [r for r in sim.requests() if r["seq"] > mark and r["path"] == "/v1/crash"]
        expect(len(crash) == 1, f"crash reports: {crash}")
        body = crash[0]["json"]
        expect(crash[0]["listener"] == "prod", f"crash report reached {crash[0]['listener']}")
        expect(body["type"] == "app_crash" and body["product_line"] == "tavri-play_application", f"crash: {body}")
        expect(body["anonymous_application_id"] == app_id, f"crash identity: {body}")
        app_log = open(os.path.join(self.log_dir, "app.log"), errors="replace").read()
        expect("start sending crash report..." in app_log, "no 'start sending crash report...' line")

        step("analytics-sim saw no contract violation")
        bad = [r for r in sim.requests() if r["violation"]]
        expect(not bad, f"violations: {bad}")


def main():
    repo, build, work, env = sys.argv[1:5]
    stack = Stack(repo, build, work, env)

    def run():
        try:
            stack.prepare()
            stack.start_console_sim()
            sim = Sim(stack)
            Road(stack, sim).run()
            step("passed")
        finally:
            stack.close()
            stack._stop("analytics-sim")

    return main_guard(run)


if __name__ == "__main__":
    sys.exit(main())
