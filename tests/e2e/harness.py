"""The pieces an end-to-end run needs, written from the wire formats alone:
the built service with its configuration, keys and certificates, console-sim,
device-sim, the event socket, and the REST and control APIs. Used by the
end-to-end roads of this folder and the adoption load benchmark; they run it
inside a network namespace (scripts/netns-run.sh) with services of their own
(scripts/services.sh)."""
import asyncio
import json
import os
import secrets
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
import zlib

import websockets

INTERNAL_PORT = 8089
PUBLIC_PORT = 8443
# An address of the namespace's own (a dummy interface made by the caller):
# the service names it to devices, device-sim dials 127.0.0.1 instead.
CONSOLE_NET = "10.77.0.1/24"


class Failure(Exception):
    pass


def wait_until(what, fn, timeout=60.0, every=0.05):
    """fn() until it returns something true; that value. The bound only keeps
    a broken run from hanging; nothing is measured by it."""
    deadline = time.monotonic() + timeout
    while True:
        value = fn()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"gave up waiting for {what}")
        time.sleep(every)


# ---------------------------------------------------------------- binme

def binme_segments(frame):
    """{kind: content} of a binme message; JSON decoded, text as str."""
    out, at = {}, 0
    while at + 8 <= len(frame):
        kind, fmt, compressed = frame[at], frame[at + 1], frame[at + 2]
        size = struct.unpack(">I", frame[at + 4:at + 8])[0]
        raw = frame[at + 8:at + 8 + size]
        if compressed:
            raw = zlib.decompress(raw)
        if fmt == 1:
            out[kind] = json.loads(raw) if raw else None
        elif fmt == 2:
            out[kind] = raw.decode("utf-8")
        else:
            out[kind] = bytes(raw)
        at += 8 + size
    return out


def binme_encode(header, body):
    """A binme message of a JSON header segment and a JSON body segment."""
    out = b""
    for kind, content in ((1, header), (2, body)):
        data = json.dumps(content, separators=(",", ":")).encode()
        out += struct.pack(">BBBBI", kind, 1, 0, 0, len(data)) + data
    return out


def binme_decode(frame):
    """(header, body) of a DCPv4 message in binme."""
    seg = binme_segments(frame)
    return seg.get(1), seg.get(2)


# ---------------------------------------------------------------- HTTP

def http(method, url, body=None, timeout=30):
    """(status, decoded JSON or text or None)."""
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method)
    if data is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            status, raw = resp.status, resp.read()
    except urllib.error.HTTPError as e:
        status, raw = e.code, e.read()
    if not raw:
        return status, None
    try:
        return status, json.loads(raw)
    except ValueError:
        return status, raw.decode("utf-8", "replace")


def error_text(answer):
    """The error text of an error envelope, or ''."""
    try:
        return answer["err"]["metadata"]["error"]
    except (TypeError, KeyError):
        return ""


# ---------------------------------------------------------------- event socket

class Events:
    """One front end on the event socket: every event with its arrival time."""

    def __init__(self, url=f"ws://127.0.0.1:{INTERNAL_PORT}/api/v1/events"):
        self.url = url
        self.items = []  # (time, name, body)
        self.cv = threading.Condition()
        self.error = None
        self._loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._ws = None
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        if not self._ready.wait(30) or self._ws is None:
            raise Failure(f"event socket: {self.error or 'no connection'}")

    def _run(self):
        asyncio.set_event_loop(self._loop)
        try:
            self._loop.run_until_complete(self._read())
        except Exception as e:  # reported to waiters
            self.error = repr(e)
        else:
            self.error = "the service closed the event socket"
        finally:
            self._ready.set()
            with self.cv:
                self.cv.notify_all()

    async def _read(self):
        async with websockets.connect(self.url, max_size=None, ping_interval=20) as ws:
            self._ws = ws
            await (await ws.ping(b"ready"))
            self._ready.set()
            async for frame in ws:
                header, body = binme_decode(frame)
                with self.cv:
                    self.items.append((time.time(), (header or {}).get("event"), body))
                    self.cv.notify_all()

    def wait(self, what, pred, start=0, timeout=60.0):
        """Index of the first item at or after `start` with pred(name, body)."""
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                for i in range(start, len(self.items)):
                    _, name, body = self.items[i]
                    if pred(name, body):
                        return i
                left = deadline - time.monotonic()
                if left <= 0 or (self.error and not self._thread.is_alive()):
                    raise Failure(f"event socket: no {what} (error: {self.error})")
                self.cv.wait(left)

    def names_for(self, device_id, start=0):
        """Event names that concern one device, in arrival order."""
        out = []
        with self.cv:
            for _, name, body in self.items[start:]:
                if isinstance(body, dict) and body.get("id") == device_id:
                    out.append(name)
        return out

    def close(self):
        ws = self._ws
        if ws is not None and self._thread.is_alive():
            fut = asyncio.run_coroutine_threadsafe(ws.close(), self._loop)
            try:
                fut.result(5)
            except Exception:
                pass
        self._thread.join(5)


# ---------------------------------------------------------------- the stack

class Stack:
    """Service, simulators and configuration of one run, in `work`."""

    def __init__(self, repo, build, work, services_env):
        self.repo, self.build, self.work = repo, build, work
        self.env_file = services_env
        self.svc = self._read_env()
        self.procs = {}
        self.logs = {}
        self.api = f"http://127.0.0.1:{INTERNAL_PORT}/api/v1"
        os.makedirs(work, exist_ok=True)

    def _read_env(self):
        out = {}
        for line in open(self.env_file):
            if "=" in line:
                k, v = line.strip().split("=", 1)
                out[k] = v
        return out

    # ---- processes

    def _start(self, name, argv, **kw):
        log = open(os.path.join(self.work, f"{name}.out"), "ab")
        self.logs[name] = log
        # A session of its own: a signal for the caller's group is not meant for it.
        self.procs[name] = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT,
                                            start_new_session=True, **kw)
        return self.procs[name]

    def _stop(self, name, timeout=30):
        p = self.procs.pop(name, None)
        if p is None:
            return None
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.logs.pop(name).close()
        return p.returncode

    def out(self, name):
        try:
            return open(os.path.join(self.work, f"{name}.out"), errors="replace").read()
        except OSError:
            return ""

    def close(self):
        # The service first: it still talks to the simulators and the broker.
        for name in ("service", "device-sim", "console-sim"):
            self._stop(name)

    # ---- keys, certificates, configuration

    def prepare(self):
        bin_ = self.service_bin()
        certs = os.path.join(self.work, "certs")
        os.makedirs(certs, exist_ok=True)
        subprocess.run([bin_, "certs", "-o", certs], check=True, capture_output=True)
        subprocess.run([bin_, "certs", "intermediate", "-o", certs, "-n", "server", "--rootkey", "root.key",
                        "--rootcert", "root.cert", "--dns", "localhost"], check=True, capture_output=True)
        keys = os.path.join(self.work, "keys")
        os.makedirs(keys, mode=0o700, exist_ok=True)
        self.factory_user = "u" + secrets.token_hex(3)
        self.factory_password_file = os.path.join(keys, "factory-password")
        self._secret_file(self.factory_password_file, secrets.token_hex(8))
        self._secret_file(os.path.join(keys, "device-password.key"), secrets.token_hex(32))
        self.server_key = os.path.join(certs, "server.key")

    @staticmethod
    def _secret_file(path, text):
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(text + "\n")

    def service_bin(self):
        return os.path.join(self.build, "src/cmd/tavri-play")

    def start_console_sim(self):
        p = self._start("console-sim", [os.path.join(self.build, "tools/console-sim/console-sim"),
                                        "--port", "0", "--grpc-port", "0", "--control-port", "0"])
        line = wait_until("console-sim's ready line",
                          lambda: next((l for l in self.out("console-sim").splitlines() if "ready" in l), None)
                          if p.poll() is None else self._died("console-sim"), 30)
        fields = dict(kv.split("=") for kv in line.split() if "=" in kv)
        self.velmo_port, self.grpc_port = int(fields["port"]), int(fields["grpc"])
        self.console_ctl = f"http://127.0.0.1:{fields['control']}"

    def write_config(self, adoption_timeout=None, log_level="info"):
        cfg = json.load(open(os.path.join(self.repo, "configs/config.json")))
        login = open(self.factory_password_file).read().strip()
        cfg["adoption"].update(enable=True, defaultDeviceUsername=self.factory_user, defaultDevicePassword=login)
        if adoption_timeout is not None:
            cfg["adoption"]["timeoutSeconds"] = adoption_timeout
        cfg["database"].update(port=int(self.svc["TAVRI_PG_PORT"]), password=self.svc["TAVRI_PG_PASSWORD"])
        cfg["mqtt"]["host"] = f"tcp://127.0.0.1:{self.svc['TAVRI_MQTT_PORT']}"
        cfg["velmo"].update(host=f"127.0.0.1:{self.velmo_port}", grpcAddress=f"127.0.0.1:{self.grpc_port}")
        cfg["http"]["internal"]["port"] = INTERNAL_PORT
        cfg["http"]["public"]["port"] = PUBLIC_PORT
        cfg["log"]["level"] = log_level
        work = self.work

        def relocate(v):
            if isinstance(v, dict):
                return {k: relocate(x) for k, x in v.items()}
            if isinstance(v, list):
                return [relocate(x) for x in v]
            if isinstance(v, str) and v.startswith("dev/"):
                return os.path.join(work, v[4:])
            return v

        cfg = relocate(cfg)
        os.makedirs(cfg["albumart"]["folder"], exist_ok=True)
        self.config = os.path.join(work, "config.json")
        fd = os.open(self.config, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(cfg, f, indent=2)
        self.server_key = cfg["http"]["public"]["tlsKey"]

    def start_device_sim(self, count, *extra):
        argv = [os.path.join(self.build, "tools/device-sim/device-sim"), "--count", str(count),
                "--factory-user", self.factory_user, "--factory-password-file", self.factory_password_file,
                "--mqtt-url", f"tcp://127.0.0.1:{self.svc['TAVRI_MQTT_PORT']}",
                "--callback-host", "127.0.0.1", *extra]
        p = self._start("device-sim", argv)
        line = wait_until("device-sim's ready line",
                          lambda: next((l for l in self.out("device-sim").splitlines()
                                        if l.startswith("device-sim: ready")), None)
                          if p.poll() is None else self._died("device-sim"), 60)
        self.device_ctl = "http://127.0.0.1:" + line.rsplit("control=", 1)[1].strip()
        return http("GET", self.device_ctl + "/devices")[1]

    def start_service(self):
        p = self._start("service", [self.service_bin(), "-c", self.config], cwd=self.repo)

        def up():
            if p.poll() is not None:
                self._died("service")
            try:
                return http("GET", self.api + "/info", timeout=2)[0] == 200
            except OSError:
                return False

        wait_until("the service's internal API", up, 120, 0.1)
        return p

    def stop_service(self):
        rc = self._stop("service", 60)
        if rc != 0:
            raise Failure(f"the service exited with status {rc}")

    def service_pid(self):
        return self.procs["service"].pid

    def _died(self, name):
        raise Failure(f"{name} exited: {self.out(name)[-2000:]}")

    # ---- broker

    def restart_mosquitto(self):
        """Stops the broker of scripts/services.sh and starts it again on the
        same port; its env file then names the new process, so that
        `services.sh stop` ends it."""
        old = int(self.svc["TAVRI_MQTT_PID"])
        os.kill(old, signal.SIGTERM)
        wait_until("the broker to stop", lambda: not os.path.exists(f"/proc/{old}"), 30)
        conf = os.path.join(self.svc["TAVRI_SERVICES_TMP"], "mqtt/mosquitto.conf")
        p = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
        port = int(self.svc["TAVRI_MQTT_PORT"])

        def listening():
            try:
                socket.create_connection(("127.0.0.1", port), 0.5).close()
                return True
            except OSError:
                return p.poll() is not None and self._broker_failed()

        wait_until("the broker to listen again", listening, 30)
        self.svc["TAVRI_MQTT_PID"] = str(p.pid)
        text = open(self.env_file).read().replace(f"TAVRI_MQTT_PID={old}\n", f"TAVRI_MQTT_PID={p.pid}\n")
        with open(self.env_file, "w") as f:
            f.write(text)

    def _broker_failed(self):
        raise Failure("mosquitto did not start again")

    # ---- database

    def sql(self, statement, db=None):
        env = dict(os.environ, PGPASSWORD=self.svc["TAVRI_PG_PASSWORD"])
        r = subprocess.run(["psql", "-h", "127.0.0.1", "-p", self.svc["TAVRI_PG_PORT"], "-U", "postgres",
                            "-d", db or self.svc["TAVRI_PG_DB"], "-tAc", statement],
                           env=env, capture_output=True, text=True, check=True)
        return r.stdout.strip()

    def application_id(self, db=None):
        return wait_until("the application id",
                          lambda: self.sql("SELECT application_id FROM settings LIMIT 1", db), 30)

    # ---- APIs

    def call(self, method, path, body=None, timeout=30):
        return http(method, self.api + path, body, timeout)

    def device_view(self, device_id):
        status, answer = self.call("GET", f"/devices/{device_id}")
        return answer["data"] if status == 200 else None

    def candidates(self):
        status, answer = self.call("GET", "/devices")
        if status != 200:
            raise Failure(f"GET /devices answered {status}: {answer}")
        return answer["data"]

    def sim(self, method, path, body=None):
        return http(method, self.device_ctl + path, body)

    def sim_events(self, query, wait_ms=0):
        q = query + (f"&waitMs={wait_ms}" if wait_ms else "")
        return self.sim("GET", "/events?" + q)[1]["events"]

    def console_devices(self):
        """The console core's device list of the application, by MAC."""
        status, answer = http("GET", self.console_ctl + "/devices/tavri-play")
        if status != 200:
            return {}
        items = answer.get("devices", answer) if isinstance(answer, dict) else answer
        return {d.get("mac"): d for d in items or []}


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def main_guard(fn):
    """Runs fn(); prints a failure and returns the exit status."""
    try:
        fn()
        return 0
    except Failure as e:
        print(f"FAILED: {e}", file=sys.stderr, flush=True)
        return 1
