"""Groups under concurrent change, seen from outside: 100 device-sim devices
adopted by the built service, two groups of 50 sharing 25 members, and eight
REST clients that each move their own devices between the groups at once,
with volume actions, deliberate conflicts and one member forgotten through
the device API, while every device reports "info" twice a second (and, in
the first round, its "groups" every 200 ms). Run by stack_test.sh inside
a network namespace.

  group_load.py <repo> <build-dir> <work-dir> <services.env>
                [SECONDS [DEVICES [INFO_MS [GROUPS_MS]]]]

Defaults: 20 s per round, 100 devices, "info" every 500 ms, "groups" every
200 ms in the first round.

After each round:
- "group_devices" holds exactly what the successful answers applied (a
  refused change changed nothing);
- each group's metadata lists exactly its members, with the right count;
- every device holds exactly its stored membership (as sets);
- each group's last "GROUP_UPDATED" equals its GET (but for volume settings
  and the forgotten device, which change a group without a group event);
- the service logged no deadlock.
"""
import concurrent.futures
import os
import random
import sys
import threading
import time

from harness import Events, Failure, Stack, http, main_guard, wait_until

CLIENTS = 8
CALL_TIMEOUT = 180


def say(text):
    print(f"group_load: {text}", flush=True)


def expect(cond, text):
    if not cond:
        raise Failure(text)


class Client(threading.Thread):
    """One front end moving its own devices between the two groups; it
    records the membership its successful answers applied."""

    def __init__(self, index, stack, groups, own, members, seconds, forget=None):
        super().__init__(daemon=True)
        self.s, self.groups, self.own, self.members = stack, groups, own, members
        self.seconds, self.forget = seconds, forget
        self.forgotten = None
        self.rng = random.Random(index)
        self.counts = {"ok": 0, "refused": 0, "volume": 0}
        self.error = None

    def run(self):
        try:
            self._run()
        except Exception as e:  # reported by the main thread
            self.error = repr(e)

    def _patch(self, group, body):
        # Changes of one group wait for each other (its row lock, then one
        # acknowledged publish per member); eight clients on two groups queue
        # long on a loaded machine. Correctness is judged here, not speed.
        status, answer = self.s.call("PATCH", f"/groups/{group}", body, timeout=CALL_TIMEOUT)
        if status >= 500:
            raise Failure(f"PATCH {group} {body}: {status} {answer}")
        return status

    def _run(self):
        end = time.monotonic() + self.seconds
        forget_at = time.monotonic() + self.seconds / 2
        while time.monotonic() < end:
            if self.forget and time.monotonic() >= forget_at:
                status, answer = self.s.call("DELETE", f"/devices/{self.forget}", timeout=CALL_TIMEOUT)
                if status != 204:
                    raise Failure(f"DELETE /devices/{self.forget}: {status} {answer}")
                for g in self.groups:
                    self.members[g].discard(self.forget)
                self.own.remove(self.forget)
                self.forgotten, self.forget = self.forget, None
                continue
            group = self.rng.choice(self.groups)
            device = self.rng.choice(self.own)
            roll = self.rng.random()
            if roll < 0.1:
                # Both lists at once: refused, nothing changes.
                status = self._patch(group, {"devices": {"add": [device], "delete": [device]}})
                expect(status == 400, f"an id in both lists answered {status}")
                self.counts["refused"] += 1
            elif roll < 0.2:
                # Adding a member again: refused.
                if device in self.members[group]:
                    status = self._patch(group, {"devices": {"add": [device]}})
                    expect(status == 400, f"adding a member again answered {status}")
                    self.counts["refused"] += 1
            elif roll < 0.3:
                status, answer = self.s.call("PATCH", f"/groups/{group}/actions/volume",
                                             {"volume": self.rng.randint(0, 100), "info_sync": False},
                                             timeout=CALL_TIMEOUT)
                if status >= 500:
                    raise Failure(f"volume on {group}: {status} {answer}")
                self.counts["volume"] += 1
            else:
                # Two of its own devices: one moves, one may stay put.
                picks = self.rng.sample(self.own, min(2, len(self.own)))
                add = [d for d in picks if d not in self.members[group]]
                delete = [d for d in picks if d in self.members[group]]
                status = self._patch(group, {"devices": {"add": add, "delete": delete}})
                if status == 200:
                    self.members[group].update(add)
                    self.members[group].difference_update(delete)
                    self.counts["ok"] += 1
                else:
                    self.counts["refused"] += 1


class Load:
    def __init__(self, stack, seconds, devices, info_ms, groups_ms):
        self.s, self.seconds = stack, seconds
        self.devices, self.info_ms, self.groups_ms = devices, info_ms, groups_ms

    def adopt_all(self):
        s = self.s
        sims = s.start_device_sim(self.devices, "--beacon-period", "2s")
        self.mac_of = {}
        macs = [d["mac"] for d in sims]
        s.start_service()

        def listed():
            found = {d["mac"]: d["id"] for d in s.candidates() if d.get("state") == "READY_TO_ADD"}
            return found if all(m in found for m in macs) else None

        ids = wait_until(f"discovery of {self.devices} devices", listed, 180, 0.5)
        say(f"{self.devices} devices discovered; adopting them")
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            answers = list(pool.map(lambda m: s.call("POST", "/devices", {"id": ids[m]}), macs))
        bad = [a for a in answers if a[0] != 202]
        expect(not bad, f"adoptions refused: {bad[:3]}")

        def connected():
            states = {d["id"]: d["state"] for d in s.candidates()}
            return all(states.get(ids[m]) == "CONNECTED" for m in macs)

        wait_until(f"{self.devices} devices CONNECTED", connected, 300, 0.5)
        self.ids = [ids[m] for m in macs]
        self.mac_of = {ids[m]: m for m in macs}
        say(f"{self.devices} devices adopted")

    def script_all(self, script):
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            for status, answer in pool.map(lambda i: self.s.sim("PUT", f"/devices/{self.mac_of[i]}/script", script),
                                           self.ids):
                expect(status == 200, f"device-sim script {script}: {status} {answer}")

    def round(self, name, groups_ticks):
        s = self.s
        self.script_all({"infoTickMs": self.info_ms, "groupsTickMs": self.groups_ms if groups_ticks else 0})
        # Of 100 devices, group A holds 0..49 and group B 25..74; 75..99
        # belong to no group.
        half, quarter = len(self.ids) // 2, len(self.ids) // 4
        members = {}
        group_ids = []
        for label, part in (("A", self.ids[:half]), ("B", self.ids[quarter:quarter + half])):
            status, answer = s.call("POST", "/groups", {"name": f"{name} {label}", "devices": part},
                                 timeout=CALL_TIMEOUT)
            expect(status == 200, f"POST /groups {label}: {status} {answer}")
            group_ids.append(answer["data"]["id"])
            members[answer["data"]["id"]] = set(part)
        events = Events()
        # Each client owns every eighth device; the first one forgets one of
        # its members of both groups midway.
        clients = []
        for k in range(CLIENTS):
            own = [d for i, d in enumerate(self.ids) if i % CLIENTS == k]
            forget = own[4] if k == 0 else None
            clients.append(Client(k, s, group_ids, own, members, self.seconds, forget))
        say(f"{name}: {CLIENTS} clients change both groups for {self.seconds:.0f} s"
            f" (info every {self.info_ms} ms, groups {f'every {self.groups_ms} ms' if groups_ticks else 'off'})")
        for c in clients:
            c.start()
        for c in clients:
            c.join(self.seconds + CALL_TIMEOUT + 60)
            expect(not c.is_alive(), "a client did not finish")
            expect(c.error is None, f"client failed: {c.error}")
        self.script_all({"infoTickMs": 0, "groupsTickMs": 0})
        totals = {k: sum(c.counts[k] for c in clients) for k in ("ok", "refused", "volume")}
        say(f"{name}: {totals['ok']} changes applied, {totals['refused']} refused, {totals['volume']} volume actions")
        self.check(name, group_ids, members, events, clients[0].forgotten)
        events.close()
        for g in group_ids:
            status, _ = s.call("DELETE", f"/groups/{g}", timeout=CALL_TIMEOUT)
            expect(status == 204, f"DELETE /groups/{g}: {status}")
        # The forgotten device leaves the load; the next round uses the rest.
        self.ids = [d for d in self.ids if d != clients[0].forgotten]

    def check(self, name, group_ids, members, events, forgotten):
        s = self.s
        rows = s.sql("SELECT group_id::text || ' ' || device_id::text FROM group_devices")
        stored = {}
        for line in rows.splitlines():
            if line.strip():
                g, d = line.split()
                stored.setdefault(g, set()).add(d)
        for g in group_ids:
            expect(stored.get(g, set()) == members[g],
                   f"{name}: group_devices of {g} differs from the answers: extra"
                   f" {sorted(stored.get(g, set()) - members[g])}, missing {sorted(members[g] - stored.get(g, set()))}")
        gets = {}
        for g in group_ids:
            status, answer = s.call("GET", f"/groups/{g}")
            expect(status == 200, f"GET /groups/{g}: {status}")
            data = answer["data"]
            gets[g] = data
            meta = data["metadata"]
            macs = {d["mac"] for d in meta["devices"]}
            want = {self.mac_of[d] for d in members[g]}
            expect(macs == want and meta["device_count"] == len(want),
                   f"{name}: metadata of {g}: {len(macs)} members, count {meta['device_count']}, wanted {len(want)}")
        say(f"{name}: the stored membership and metadata match the answers")

        # What each device should hold: its groups, each with its members.
        def wanted(device):
            return {(g, frozenset(self.mac_of[d] for d in members[g])) for g in group_ids if device in members[g]}

        def held():
            wrong = []
            for d in s.sim("GET", "/devices")[1]:
                device = next((i for i, m in self.mac_of.items() if m == d["mac"]), None)
                if device is None or device not in self.ids:
                    continue
                have = {(r["group_id"], frozenset(x["mac"] for x in (r.get("dev_info") or [])))
                        for r in (d.get("groups") or []) if r["group_id"] in group_ids}
                if have != wanted(device):
                    wrong.append(d["mac"])
            return wrong

        try:
            wait_until("every device holding its stored membership", lambda: not held(), 30, 0.5)
        except Failure:
            raise Failure(f"{name}: devices hold another membership than stored: {held()[:5]}")
        say(f"{name}: every device holds its stored membership")

        for g in group_ids:
            last = None
            with events.cv:
                for _, n, body in events.items:
                    if n == "GROUP_UPDATED" and isinstance(body, dict) and body.get("id") == g:
                        last = body
            expect(last is not None, f"{name}: no GROUP_UPDATED for {g}")
            # Volume actions change settings (and the time) without a group
            # event, and forgetting a device takes it out of its groups
            # without one (the front end has "DEVICE_DELETED"); everything
            # else must be what the last event said.
            def strip(b):
                b = {k: v for k, v in b.items() if k not in ("settings", "updated_at")}
                if forgotten and forgotten in (b.get("devices") or []):
                    mac = self.mac_of[forgotten]
                    meta = dict(b["metadata"])
                    meta["devices"] = [d for d in meta["devices"] if d["mac"] != mac]
                    meta["device_count"] = len(meta["devices"])
                    b = dict(b, metadata=meta, devices=[d for d in b["devices"] if d != forgotten] or None)
                return b
            expect(strip(last) == strip(gets[g]), f"{name}: the last GROUP_UPDATED of {g} differs from its GET:"
                   f" {strip(last)} != {strip(gets[g])}")
        say(f"{name}: each group's last GROUP_UPDATED equals its GET (but for settings)")

        logs = os.path.join(s.work, "logs")
        for f in os.listdir(logs):
            text = open(os.path.join(logs, f), errors="replace").read()
            expect("deadlock" not in text, f"{name}: a deadlock in {f}")

    def run(self):
        self.adopt_all()
        self.round("round 1", groups_ticks=True)
        self.round("round 2", groups_ticks=False)


def main():
    repo, build, work, env = sys.argv[1:5]
    extra = sys.argv[5:]
    seconds = float(extra[0]) if len(extra) > 0 else 20
    devices = int(extra[1]) if len(extra) > 1 else 100
    info_ms = int(extra[2]) if len(extra) > 2 else 500
    groups_ms = int(extra[3]) if len(extra) > 3 else 200
    stack = Stack(repo, build, work, env)

    def run():
        try:
            stack.prepare()
            stack.start_console_sim()
            stack.write_config()
            Load(stack, seconds, devices, info_ms, groups_ms).run()
            say("passed")
        finally:
            stack.close()

    return main_guard(run)


if __name__ == "__main__":
    sys.exit(main())
