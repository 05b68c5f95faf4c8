"""The road of an adoption through the built service, seen from outside: the
REST API and the event socket as a front end uses them, device-sim as the
devices, console-sim as the console core, the broker and the database of
scripts/services.sh. Run by stack_test.sh inside a network namespace.

  adoption_road.py <repo> <build-dir> <work-dir> <services.env>
"""
import asyncio
import os
import ssl
import subprocess
import sys
import time
import uuid

import jwt
import websockets

from harness import (PUBLIC_PORT, Events, Failure, Stack, binme_decode, binme_encode, error_text, http, main_guard,
                     wait_until)

# Short, so that the time-out road runs in seconds; the happy road's device
# calls back well within it.
ADOPTION_TIMEOUT_S = 10


def step(text):
    print(f"adoption_road: {text}", flush=True)


def expect(cond, text):
    if not cond:
        raise Failure(text)


class Road:
    def __init__(self, stack):
        self.s = stack

    # ---------------------------------------------------------------- helpers

    def candidate_ids(self, macs):
        """Ids of these MACs once all are listed as candidates."""
        def listed():
            found = {d["mac"]: d for d in self.s.candidates() if d.get("state") == "READY_TO_ADD"}
            return found if all(m in found for m in macs) else None

        found = wait_until("discovery of the simulated devices", listed, 90, 0.5)
        return {m: found[m]["id"] for m in macs}

    def wait_state(self, device_id, state):
        return wait_until(f"device {device_id} in state {state}",
                          lambda: (v := self.s.device_view(device_id)) and v["state"] == state and v, 60, 0.1)

    def wait_gone(self, device_id):
        wait_until(f"device {device_id} gone", lambda: self.s.call("GET", f"/devices/{device_id}")[0] == 404, 60)

    def console_status(self, mac):
        return self.s.console_devices().get(mac, {}).get("status")

    def sim_event(self, mac, what, name, pred=lambda e: True):
        """The first journal entry of that kind for which pred holds; waits."""
        def found():
            for e in self.s.sim_events(f"mac={mac}&what={what}&name={name}", 1000):
                if pred(e):
                    return e
            return None

        return wait_until(f"device-sim {mac}: {what} {name}", found, 60, 0)

    def adopt(self, device_id, expect_status):
        status, answer = self.s.call("POST", "/devices", {"id": device_id})
        expect(status == expect_status, f"POST /devices {device_id}: {status} {answer}, wanted {expect_status}")
        return answer

    def retained_action(self, topic):
        """The message the broker keeps on a topic: (retained flag, header, body)."""
        r = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", self.s.svc["TAVRI_MQTT_PORT"], "-t", topic,
                            "-C", "1", "-W", "10", "-F", "%r %x"], capture_output=True, text=True)
        expect(r.returncode == 0 and r.stdout.strip(), f"no message kept on {topic}: {r.stderr}")
        flag, hexdata = r.stdout.split()
        header, body = binme_decode(bytes.fromhex(hexdata))
        return flag == "1", header, body

    def report_until_stored(self, mac, device_id, first_volume, what):
        """Makes the device report a new volume until the row shows one of
        them: after a restart the device, the broker and the service's
        subscription come back in no fixed order, and a report sent before
        the service listens again is gone (reports are not retained)."""
        volume = first_volume
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline:
            status, _ = self.s.sim("POST", f"/devices/{mac}/report",
                                   {"name": "info", "body": {"locating": False, "volume": volume,
                                                             "source": "streaming", "stream_playing": False,
                                                             "service": "", "upgrade_status": ""}})
            if status == 200:
                try:
                    wait_until(f"volume {volume} stored", lambda: (self.s.device_view(device_id) or {})
                               .get("info", {}).get("volume") == volume, 3, 0.1)
                    return volume
                except Failure:
                    pass
            else:
                time.sleep(0.2)  # 409: the device is not back on the broker yet
            volume = volume + 1 if volume < 100 else 1
        raise Failure(f"{what}: no report of the device updated its row")

    # ---------------------------------------------------------------- roads

    def run(self):
        s = self.s
        devices = s.start_device_sim(5, "--beacon-period", "1s", "--reboot-delay", "300ms")
        macs = [d["mac"] for d in devices]
        platform = {d["mac"]: d["platform"] for d in devices}
        s.start_service()
        self.events = Events()

        step("discovery lists every simulated device as a candidate")
        ids = self.candidate_ids(macs)
        app_id = s.application_id()
        for mac, device_id in ids.items():
            expect(device_id == str(uuid.uuid3(uuid.UUID(app_id), mac)),
                   f"{mac}: candidate id {device_id} is not derived from the MAC and the application id")

        mac0, id0 = macs[0], ids[macs[0]]
        self.happy(mac0, id0, platform[mac0])
        self.failures(macs[1:], ids, platform, app_id)
        self.restarts(mac0, id0)
        self.forget(mac0, id0)

    def happy(self, mac, device_id, platform):
        s, ev = self.s, self.events
        step("adoption: POST answers 202, the device is asked, calls back and gets certificates and adoption data")
        start = len(ev.items)
        self.adopt(device_id, 202)
        self.sim_event(mac, "adopt-request", "/api/adopt", lambda e: e["detail"].get("status") == 200)
        self.sim_event(mac, "callback", "connected")
        self.sim_event(mac, "request", "addCerts", lambda e: e["detail"].get("errorCode") == 0)
        self.sim_event(mac, "request", "adopt", lambda e: e["detail"].get("errorCode") == 0)
        view = s.sim("GET", f"/devices/{mac}")[1]
        expect(view["adopted"] and view["certificates"]["kept"], f"device-sim does not hold the adoption: {view}")

        step("the device reports online; the front end sees CREATED, UPDATED, CONNECTED in order")
        self.sim_event(mac, "report", "online", lambda e: e["detail"]["body"] == {"status": 1})
        ev.wait("DEVICE_CONNECTED", lambda n, b: n == "DEVICE_CONNECTED" and b.get("id") == device_id, start)
        names = ev.names_for(device_id, start)
        try:
            created = names.index("DEVICE_CREATED")
            updated = names.index("DEVICE_UPDATED", created)
            names.index("DEVICE_CONNECTED", updated)
        except ValueError:
            raise Failure(f"events of {device_id} out of order: {names}")
        view = self.wait_state(device_id, "CONNECTED")
        expect(view["mac"] == mac and view["platform"] == platform, f"stored view: {view}")
        wait_until("the console's device list showing it online", lambda: self.console_status(mac) == "online", 30)
        # The list followed the adoption from its start.
        adopting = [r for r in self.console_requests() if r.get("action") == "updateApplicationDeviceList"
                    and any(d.get("mac") == mac and d.get("status") == "adopting"
                            for d in (r.get("body") or {}).get("devices", []))]
        expect(adopting, "the console's device list never showed the device adopting")

        step("a second adoption of the connected device is refused with 400")
        answer = self.adopt(device_id, 400)
        expect("invalid adopt request" in error_text(answer), f"refusal: {answer}")
        expect(self.wait_state(device_id, "CONNECTED"), "the refusal changed the device")

        step("volume action: 202, set_volume kept retained for the device, carried out and stored")
        status, answer = s.call("PATCH", f"/devices/{device_id}/actions/volume", {"volume": 30, "info_sync": True})
        expect(status == 202 and answer["data"].get("action_id"), f"PATCH volume: {status} {answer}")
        action_id = answer["data"]["action_id"]
        self.sim_event(mac, "action", "set_volume", lambda e: e["detail"].get("id") == action_id
                       and e["detail"].get("answered") and e["detail"].get("errorCode") == 0)
        retained, header, body = self.retained_action(f"{platform}/{mac}/action")
        expect(retained and header.get("action") == "set_volume" and header.get("id") == action_id
               and body == {"volume": 30, "info_sync": True}, f"kept action: {retained} {header} {body}")
        wait_until("volume 30 stored", lambda: (s.device_view(device_id) or {}).get("info", {}).get("volume") == 30)

    def console_requests(self):
        return http("GET", self.s.console_ctl + "/requests")[1] or []

    def failures(self, macs, ids, platforms, app_id):
        s, ev = self.s, self.events
        silent, impostor, declining, unreachable = macs
        step("failure roads: no call-back, another device's token, a device answering 503, one refusing connections")
        for mac, script in ((silent, {"callback": False}), (impostor, {"callback": False}),
                            (declining, {"adoptStatus": 503}), (unreachable, {"adoptRefused": True})):
            status, answer = s.sim("PUT", f"/devices/{mac}/script", script)
            expect(status == 200, f"device-sim script {script}: {status} {answer}")
        start = len(ev.items)
        self.adopt(ids[silent], 202)
        self.adopt(ids[impostor], 202)
        # A device that answers is no upstream failure: its status is reported.
        answer = self.adopt(ids[declining], 500)
        expect(error_text(answer) == 'unsuccessful status code[503] with response[{"error":"adoption refused"}]',
               f"adoption answered 503: {answer}")
        answer = self.adopt(ids[unreachable], 502)
        expect(error_text(answer).startswith("upstream device err: "), f"adoption refused by the device: {answer}")
        self.sim_event(silent, "callback", "skipped")
        self.sim_event(impostor, "callback", "skipped")

        # The impostor presents a genuine token, made for the silent device.
        codes = asyncio.run(self.call_back(impostor, platforms[impostor], self.token(ids[silent], app_id)))
        expect(codes == ("closed", 1008), f"a call-back with another device's token: {codes}")
        view = s.device_view(ids[impostor])
        expect(view and view["state"] == "GETTING_READY", f"after the refused call-back: {view}")
        expect("DEVICE_UPDATED" not in ev.names_for(ids[impostor], start), "the refused call-back changed the row")
        # The same call-back with the device's own token completes the
        # adoption (this client answers as a device): only the subject differed.
        codes = asyncio.run(self.call_back(impostor, platforms[impostor], self.token(ids[impostor], app_id),
                                           answer=True))
        expect(codes == ("answered", ["addCerts", "adopt"]), f"a call-back with its own token: {codes}")
        ev.wait("DEVICE_UPDATED of the adoption completed with its own token",
                lambda n, b: n == "DEVICE_UPDATED" and b.get("id") == ids[impostor], start)
        status, _ = s.call("DELETE", f"/devices/{ids[impostor]}")
        expect(status == 204, f"DELETE of the device adopted by hand: {status}")
        ev.wait("its DEVICE_DELETED", lambda n, b: n == "DEVICE_DELETED" and b == {"id": ids[impostor]}, start)

        step(f"the others time out after {ADOPTION_TIMEOUT_S} s: ADOPT_TIMEOUT, then DELETED")
        for mac in (silent, declining, unreachable):
            device_id = ids[mac]
            timeout = ev.wait(f"DEVICE_ADOPT_TIMEOUT of {mac}",
                              lambda n, b: n == "DEVICE_ADOPT_TIMEOUT" and b.get("id") == device_id, start, 90)
            ev.wait(f"DEVICE_DELETED of {mac} after its time-out",
                    lambda n, b: n == "DEVICE_DELETED" and b == {"id": device_id}, timeout + 1)
            self.wait_gone(device_id)
            wait_until(f"{mac} off the console's device list", lambda: mac not in s.console_devices(), 30)
        step("the device that timed out is discovered again")
        s.sim("DELETE", f"/devices/{silent}/script")
        self.candidate_ids([silent])

    def token(self, subject, app_id):
        now = int(time.time())
        key = open(self.s.server_key, "rb").read()
        key_id = str(uuid.uuid5(uuid.NAMESPACE_DNS, self.s.server_key))
        claims = {"Custom": None, "iss": "tavri-play", "sub": subject, "exp": now + 180, "iat": now, "jti": app_id}
        return jwt.encode(claims, key, algorithm="RS256", headers={"keyID": key_id})

    async def call_back(self, mac, platform, token, answer=False):
        """A device's call-back to the public server: ("closed", code) when
        the service closes it, ("request", action) for its first request, or
        with `answer` ("answered", actions) once "addCerts" and "adopt" were
        answered as a device does; ("http", status) when the upgrade itself
        is refused."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        headers = {"x-ident": mac, "x-type": platform, "x-token": token}
        try:
            ws = await websockets.connect(f"wss://127.0.0.1:{PUBLIC_PORT}/api/v1/wss", ssl=ctx,
                                          subprotocols=["dcp4"], extra_headers=headers, ping_interval=None,
                                          max_size=None)
        except websockets.InvalidStatusCode as e:
            return ("http", e.status_code)
        actions = []
        try:
            while True:
                header, _ = binme_decode(await asyncio.wait_for(ws.recv(), 30))
                header = header or {}
                if not answer:
                    return ("request", header.get("action"))
                actions.append(header.get("action"))
                await ws.send(binme_encode({"id": header.get("id"), "type": "response",
                                            "timestamp": int(time.time()), "errorCode": 0}, {}))
                if header.get("action") == "adopt":
                    return ("answered", actions)
        except websockets.ConnectionClosed as e:
            return ("closed", e.rcvd.code if e.rcvd else None)
        finally:
            await ws.close()

    def restarts(self, mac, device_id):
        s = self.s
        step("restart road: a group with its multicast reservation and the named, scheduled space")
        status, answer = s.call("POST", "/groups", {"name": "Kept", "devices": [device_id]})
        expect(status == 200, f"POST /groups: {status} {answer}")
        group_id = answer["data"]["id"]
        status, answer = s.call("POST", "/space", {"space_name": "Head office"})
        expect(status == 202, f"POST /space: {status} {answer}")
        schedule = {"enabled": True, "max_amt": 3, "repeat": "weekly", "days": "mon,fri", "time": "03:30"}
        status, answer = s.call("PATCH", "/space", {"recovery_settings": schedule})
        expect(status == 200, f"PATCH /space: {status} {answer}")
        kept = (s.call("GET", f"/groups/{group_id}"), s.call("GET", "/space"))
        expect(kept[0][0] == 200 and kept[0][1]["data"]["metadata"]["multicast_ip"] and kept[1][0] == 200,
               f"before the restart: {kept}")

        step("restart road: the service restarts; the device's reports still update its row")
        self.events.close()
        s.stop_service()
        s.start_service()
        self.events = Events()
        volume = self.report_until_stored(mac, device_id, 41, "after the service restarted")
        expect(self.wait_state(device_id, "CONNECTED"), "state after the restart")
        again = (s.call("GET", f"/groups/{group_id}"), s.call("GET", "/space"))
        expect(again == kept, f"the restart changed the group or the space: {kept} -> {again}")
        status, _ = s.call("DELETE", f"/groups/{group_id}")
        expect(status == 204, f"DELETE of the kept group: {status}")

        step("restart road: the broker restarts; the device's reports still update its row")
        mark = s.sim("GET", f"/events?mac={mac}")[1]["last"]
        s.restart_mosquitto()
        self.sim_event(mac, "mqtt", "connected", lambda e: e["seq"] > mark)
        volume = self.report_until_stored(mac, device_id, volume + 10, "after the broker restarted")
        # Both ways: an action still reaches the device, and its report comes back.
        wanted = 35 if volume != 35 else 36
        status, answer = s.call("PATCH", f"/devices/{device_id}/actions/volume", {"volume": wanted, "info_sync": False})
        expect(status == 202, f"PATCH volume after the broker restarted: {status} {answer}")
        self.sim_event(mac, "action", "set_volume", lambda e: e["detail"].get("id") == answer["data"]["action_id"])
        wait_until(f"volume {wanted} stored", lambda: (s.device_view(device_id) or {}).get("info", {})
                   .get("volume") == wanted)

    def forget(self, mac, device_id):
        s, ev = self.s, self.events
        step("forget: DELETE answers 204, the device is factory-reset, DEVICE_DELETED, off the console's list")
        start = len(ev.items)
        status, _ = s.call("DELETE", f"/devices/{device_id}")
        expect(status == 204, f"DELETE: {status}")
        self.sim_event(mac, "action", "factory_reset", lambda e: e["detail"].get("answered"))
        self.sim_event(mac, "state", "factory-reset")
        ev.wait("DEVICE_DELETED", lambda n, b: n == "DEVICE_DELETED" and b == {"id": device_id}, start)
        self.wait_gone(device_id)
        wait_until("the device off the console's device list", lambda: mac not in s.console_devices(), 30)
        view = s.sim("GET", f"/devices/{mac}")[1]
        expect(not view["adopted"], f"device-sim still adopted after the reset: {view}")
        step("the forgotten device is discovered again")
        self.candidate_ids([mac])


def main():
    repo, build, work, env = sys.argv[1:5]
    stack = Stack(repo, build, work, env)

    def run():
        try:
            stack.prepare()
            stack.start_console_sim()
            stack.write_config(adoption_timeout=ADOPTION_TIMEOUT_S)
            Road(stack).run()
            step("passed")
        finally:
            stack.close()

    return main_guard(run)


if __name__ == "__main__":
    sys.exit(main())
