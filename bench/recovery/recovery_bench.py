"""Backup and restore of N stored devices and G groups through the service,
each beside a same-run PostgreSQL baseline (see run.sh and README.md).

  recovery_bench.py <repo> <build-dir> <work-dir> <services.env> DEVICES GROUPS ROUNDS

Seeded by SQL: N devices in state "DISCONNECTED" (full records: info,
extra info, now playing, sealed password, fingerprint) and G groups, device
i a member of group i mod G, with their multicast reservations, and the space
settings. Each round:

  insert    tables emptied (untimed), then one psql transaction INSERTing
            every seeded row (this also reseeds the round)
  copy      psql \\copy (SELECT * FROM t) TO file, for devices, groups,
            group_devices and settings
  export    GET /api/v1/space/recovery/export, whole body read
  in place  POST /api/v1/space/recovery of that body, stored rows unchanged:
            every device is matched by MAC, every group deleted and created
  fresh     tables emptied by SQL (untimed), POST /api/v1/space/recovery of
            the same body: every device inserted for auto-adoption, every
            group created

A restore is timed from the POST to the arrival of "RESTORE_COMPLETED" on an
event client that reads every frame throughout (a WebSocket client written
here on the standard library). Counts are checked after each restore; the
exit status is 1 only for a correctness failure (an answer other than 204, a
failed "RESTORE_COMPLETED", wrong counts, the event client dropped), never
for a figure.
"""
import base64
import hashlib
import json
import os
import signal
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
import uuid
import zlib

try:
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
except ImportError:  # the passwords then only look sealed; nothing opens them here
    AESGCM = None

EVENTS_PATH = "/api/v1/events"
RESTORE_NAME = "bench-restore.json"
MULTICAST_PORT = 3567
TABLES = ("devices", "groups", "group_devices", "settings")


class Failure(Exception):
    pass


def say(text):
    print(f"recovery_bench: {text}", flush=True)


def wait_until(what, fn, timeout=60.0, every=0.05):
    """fn() until it returns something true; the bound only keeps a broken
    stack from hanging the run."""
    deadline = time.monotonic() + timeout
    while True:
        value = fn()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"gave up waiting for {what}")
        time.sleep(every)


def wait_until_or_none(fn, timeout, every=0.2):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if fn():
            return True
        time.sleep(every)
    return False


def http(method, url, body=None, timeout=30):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method)
    if data is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            status, raw = resp.status, resp.read()
    except urllib.error.HTTPError as e:
        status, raw = e.code, e.read()
    return status, raw


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cmake_cache(build):
    out = {}
    try:
        for line in open(os.path.join(build, "CMakeCache.txt")):
            if ":" in line and "=" in line and not line.startswith(("#", "//")):
                key, value = line.rstrip("\n").split("=", 1)
                out[key.split(":", 1)[0]] = value
    except OSError:
        pass
    return out


def median(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else float("nan")


def ratio(a, b):
    return a / b if b else float("nan")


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


# ---------------------------------------------------------------- event client

class EventClient:
    """A front end on the event socket that reads every frame at once: the
    handshake by hand, binary messages decoded, pings answered. Like a front
    end it pings every PING_EVERY seconds (the service drops a client that
    has not pinged for 3 minutes). `items` holds (monotonic time, event name,
    body); `closed` says why reading stopped."""

    GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
    PING_EVERY = 20.0

    def __init__(self, port):
        self.items = []
        self.frames = 0
        self.closed = None  # text once the connection ended
        self.pongs = []
        self.cv = threading.Condition()
        self._send_mu = threading.Lock()
        self.sock = socket.create_connection(("127.0.0.1", port), 10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {EVENTS_PATH} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise Failure("event socket: closed during the handshake")
            head += chunk
        head, self.buf = head.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        want = base64.b64encode(hashlib.sha1((key + self.GUID).encode()).digest()).decode()
        fields = {l.split(":", 1)[0].strip().lower(): l.split(":", 1)[1].strip() for l in lines[1:] if ":" in l}
        if " 101 " not in lines[0] + " " or fields.get("sec-websocket-accept") != want:
            raise Failure(f"event socket handshake: {lines[0]!r}")
        self.sock.settimeout(None)
        self._stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        self.pinger = threading.Thread(target=self._ping_loop, daemon=True)
        self.pinger.start()

    def _ping_loop(self):
        while not self._stop.wait(self.PING_EVERY) and self.closed is None:
            try:
                self._send(9, b"keepalive")
            except OSError:
                return

    def _exact(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                raise EOFError("the service closed the connection")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _send(self, opcode, payload=b""):
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        with self._send_mu:
            self.sock.sendall(head + mask + masked)

    def _run(self):
        message, why = b"", None
        try:
            while True:
                b0, b1 = self._exact(2)
                opcode, n = b0 & 0x0F, b1 & 0x7F
                if n == 126:
                    n = struct.unpack(">H", self._exact(2))[0]
                elif n == 127:
                    n = struct.unpack(">Q", self._exact(8))[0]
                mask = self._exact(4) if b1 & 0x80 else None
                payload = self._exact(n)
                if mask:
                    payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
                if opcode == 9:
                    self._send(10, payload)
                    continue
                if opcode == 10:
                    with self.cv:
                        self.pongs.append(payload)
                        self.cv.notify_all()
                    continue
                if opcode == 8:
                    code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else None
                    why = f"close frame from the service (code {code}, {payload[2:].decode('utf-8', 'replace')!r})"
                    try:
                        self._send(8, payload[:2])
                    except OSError:
                        pass
                    break
                message += payload
                if not b0 & 0x80:
                    continue
                now = time.monotonic()
                seg = binme_segments(message)
                message = b""
                header = seg.get(1) if isinstance(seg.get(1), dict) else {}
                with self.cv:
                    self.frames += 1
                    self.items.append((now, header.get("event"), seg.get(2)))
                    self.cv.notify_all()
        except (EOFError, OSError) as e:
            why = str(e)
        except Exception as e:  # a frame that does not decode ends the client too
            why = f"reader failed: {e!r}"
        with self.cv:
            self.closed = why or "ended"
            self.cv.notify_all()

    def connected(self):
        return self.closed is None and self.thread.is_alive()

    def ping(self, timeout=10.0):
        """True when the service answered a ping (the connection is alive both ways)."""
        token = os.urandom(8).hex().encode()
        try:
            self._send(9, token)
        except OSError:
            return False
        deadline = time.monotonic() + timeout
        with self.cv:
            while token not in self.pongs and self.closed is None:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cv.wait(left)
            return token in self.pongs

    def wait(self, pred, start, timeout):
        """Index of the first item at or after `start` with pred(name, body), or None."""
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                for i in range(start, len(self.items)):
                    if pred(self.items[i][1], self.items[i][2]):
                        return i
                left = deadline - time.monotonic()
                if left <= 0 or self.closed is not None:
                    return None
                self.cv.wait(left)

    def close(self):
        self._stop.set()
        try:
            self._send(8, struct.pack(">H", 1000))
        except OSError:
            pass
        self.thread.join(5)
        self.sock.close()


# ---------------------------------------------------------------- the bench

class Bench:
    def __init__(self, repo, build, work, env_file, devices, groups, rounds):
        self.repo, self.build, self.work = repo, build, work
        self.n, self.g, self.rounds = devices, groups, rounds
        self.svc = dict(line.strip().split("=", 1) for line in open(env_file) if "=" in line)
        cache = cmake_cache(build)
        # The configuration and migrations of the tree this build was made from.
        src = cache.get("CMAKE_HOME_DIRECTORY", "")
        self.src = src if os.path.isfile(os.path.join(src, "configs/config.json")) else repo
        self.build_kind = "%s%s" % (cache.get("CMAKE_BUILD_TYPE") or "?",
                                    ", sanitizers" if cache.get("TAVRI_SANITIZE", "").upper() in ("ON", "1", "TRUE")
                                    else "")
        self.procs, self.logs = {}, {}
        self.failures = []
        self.rows = []  # per round: dict of figures

    # ---- processes

    def start(self, name, argv, **kw):
        log = open(os.path.join(self.work, f"{name}.out"), "ab")
        self.logs[name] = log
        # A session of its own: a signal for the caller's group is not meant for it.
        self.procs[name] = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT,
                                            start_new_session=True, **kw)
        return self.procs[name]

    def stop(self, name, timeout=60):
        p = self.procs.pop(name, None)
        if p is None:
            return
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.logs.pop(name).close()

    def out(self, name):
        try:
            return open(os.path.join(self.work, f"{name}.out"), errors="replace").read()
        except OSError:
            return ""

    def died(self, name):
        raise Failure(f"{name} exited: {self.out(name)[-2000:]}")

    def close(self):
        for name in ("service", "console-sim"):
            self.stop(name)

    # ---- set-up

    def prepare(self):
        bin_ = os.path.join(self.build, "src/cmd/tavri-play")
        self.certs = os.path.join(self.work, "certs")
        os.makedirs(self.certs, exist_ok=True)
        subprocess.run([bin_, "certs", "-o", self.certs], check=True, capture_output=True)
        subprocess.run([bin_, "certs", "intermediate", "-o", self.certs, "-n", "server", "--rootkey", "root.key",
                        "--rootcert", "root.cert", "--dns", "localhost"], check=True, capture_output=True)
        p = self.start("console-sim", [os.path.join(self.build, "tools/console-sim/console-sim"),
                                       "--port", "0", "--grpc-port", "0", "--control-port", "0"])
        line = wait_until("console-sim's ready line",
                          lambda: next((l for l in self.out("console-sim").splitlines() if "ready" in l), None)
                          if p.poll() is None else self.died("console-sim"), 60)
        f = dict(kv.split("=", 1) for kv in line.split() if "=" in kv)
        self.velmo = (int(f["port"]), int(f["grpc"]))

        cfg = json.load(open(os.path.join(self.src, "configs/config.json")))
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
        self.port, public = free_port(), free_port()
        # No discovery, no adoption: nothing multicasts, no namespace needed.
        cfg["adoption"]["enable"] = False
        cfg["database"].update(hostname=self.svc["TAVRI_PG_HOST"], port=int(self.svc["TAVRI_PG_PORT"]),
                               username=self.svc["TAVRI_PG_USER"], password=self.svc["TAVRI_PG_PASSWORD"],
                               db=self.svc["TAVRI_PG_DB"])
        cfg["migration"]["path"] = os.path.join(self.src, "migrations")
        cfg["mqtt"]["host"] = f"tcp://127.0.0.1:{self.svc['TAVRI_MQTT_PORT']}"
        cfg["velmo"].update(host=f"127.0.0.1:{self.velmo[0]}", grpcAddress=f"127.0.0.1:{self.velmo[1]}")
        cfg["http"]["internal"]["port"] = self.port
        cfg["http"]["public"].update(port=public, tlsCert=os.path.join(self.certs, "server.cert"),
                                     tlsKey=os.path.join(self.certs, "server.key"))
        self.key_file = cfg["adoption"]["passwordKeyFile"]
        os.makedirs(os.path.dirname(self.key_file), mode=0o700, exist_ok=True)
        self.key = os.urandom(32)
        with os.fdopen(os.open(self.key_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(self.key.hex() + "\n")
        os.makedirs(cfg["albumart"]["folder"], exist_ok=True)
        self.folder = cfg["recovery"]["folder"]
        self.log_dir = cfg["log"]["folder"]
        self.config = os.path.join(work, "config.json")
        with os.fdopen(os.open(self.config, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            json.dump(cfg, f, indent=2)

        p = self.start("service", [os.path.join(self.build, "src/cmd/tavri-play"), "-c", self.config],
                       cwd=self.src)
        self.api = f"http://127.0.0.1:{self.port}/api/v1"

        def up():
            if p.poll() is not None:
                self.died("service")
            try:
                return http("GET", self.api + "/info", timeout=2)[0] == 200
            except OSError:
                return False

        wait_until("the service's API", up, 180, 0.1)
        self.app_id = wait_until("the application id",
                                 lambda: self.sql("SELECT application_id FROM settings LIMIT 1"), 30)

    # ---- database

    def psql_argv(self, *extra):
        return ["psql", "-h", self.svc["TAVRI_PG_HOST"], "-p", self.svc["TAVRI_PG_PORT"], "-U",
                self.svc["TAVRI_PG_USER"], "-d", self.svc["TAVRI_PG_DB"], "-X", "-q", "-v", "ON_ERROR_STOP=1",
                *extra]

    def psql(self, *extra, stdin=None):
        env = dict(os.environ, PGPASSWORD=self.svc["TAVRI_PG_PASSWORD"])
        r = subprocess.run(self.psql_argv(*extra), env=env, input=stdin, capture_output=True, text=True)
        if r.returncode != 0:
            raise Failure(f"psql: {r.stderr.strip()[-2000:]}")
        return r.stdout

    def sql(self, statement):
        return self.psql("-tAc", statement).strip()

    def counts(self):
        row = self.sql("SELECT (SELECT count(*) FROM devices), (SELECT count(*) FROM groups),"
                       " (SELECT count(*) FROM group_devices), (SELECT count(*) FROM group_multicasts)")
        return tuple(int(x) for x in row.split("|"))

    def empty_tables(self):
        self.psql("-c", "BEGIN; DELETE FROM group_devices; DELETE FROM group_multicasts; DELETE FROM groups;"
                        " DELETE FROM devices; COMMIT;")

    # ---- seed rows

    def seal(self, clear):
        if AESGCM is None:
            raw = os.urandom(12) + os.urandom(len(clear) + 16)
        else:
            nonce = os.urandom(12)
            raw = nonce + AESGCM(self.key).encrypt(nonce, clear.encode(), None)
        return "enc:v1:" + base64.b64encode(raw).decode()

    def build_seed(self):
        """The seed as one transaction of multi-row INSERTs (the restore
        baseline) and what the checks compare against."""
        def q(v):
            if v is None:
                return "NULL"
            if isinstance(v, bool):
                return "true" if v else "false"
            return "'" + str(v).replace("'", "''") + "'"

        app = uuid.UUID(self.app_id)
        now = time.strftime("%Y-%m-%d %H:%M:%S+00", time.gmtime())
        devices, self.macs = [], []
        for i in range(self.n):
            mac = "02A0B0%06X" % i
            self.macs.append(mac)
            ip = f"10.20.{i // 250}.{i % 250 + 1}"
            info = {"locating": False, "volume": 35 + i % 40, "source": "streaming", "stream_playing": i % 3 == 0,
                    "service": "spotify" if i % 3 == 0 else "", "upgrade_status": ""}
            extra = {"eth_ip": ip, "wifi_mac": "", "eth_mac": mac, "outgoing_iface": "eth0", "outgoing_ip": ip,
                     "outgoing_mac": mac, "uptime": 86400 + i, "version": "4.2.0", "linked_ssid": "",
                     "link_quality": 0, "platform": "TPL-PORT", "model": "Port 8"}
            playing = {"song": f"Track {i % 97}", "artist": "Bench Ensemble", "album": "Restore Sessions",
                       "length": 240, "current": i % 240, "cover_path": ""}
            devices.append("(" + ",".join([
                q(str(uuid.uuid3(app, mac))), q(f"Speaker {i + 1:04d}"), q(mac), q("TPL-PORT"),
                q("aa%02x" % (i % 256)), q(str(uuid.uuid4())), q("4.2.0"), q(ip), q("DISCONNECTED"),
                q(json.dumps(info)), q(json.dumps(extra)), q(json.dumps(playing)), q("admin"),
                q(self.seal(f"pw-{os.urandom(6).hex()}")), q(hashlib.sha256(mac.encode()).hexdigest()),
                "NULL", "false", q(now), q(now), q(now), q(now)]) + ")")
        groups, members, multicasts = [], [], []
        self.members = 0
        for g in range(self.g):
            gid = str(uuid.uuid4())
            name = f"Zone {g + 1:03d}"
            mcast = f"239.10.{g // 256}.{g % 256}"
            idx = list(range(g, self.n, self.g))
            meta = {"group_id": gid, "name": name, "multicast_ip": mcast, "multicast_port": MULTICAST_PORT,
                    "device_count": len(idx),
                    "devices": [{"type": "TPL-PORT", "mac": self.macs[i], "name": f"Speaker {i + 1:04d}",
                                 "ip": f"10.20.{i // 250}.{i % 250 + 1}"} for i in idx]}
            settings = {"volume": 50, "volume_limit": 100, "source": "streaming"}
            groups.append(f"({q(gid)},{q(name)},{q(json.dumps(settings))},{q(json.dumps(meta))},"
                          f"{q(now[:-3])},{q(now[:-3])})")
            multicasts.append(f"({q(mcast)},{MULTICAST_PORT},{q(gid)})")
            for i in idx:
                members.append(f"({q(str(uuid.uuid3(app, self.macs[i])))},{q(gid)})")
            self.members += len(idx)
        recovery = {"enabled": False, "max_amt": 3, "repeat": "weekly", "days": "mon,fri", "date": 0,
                    "time": "03:30", "cron_expression": "30 3 * * 1,5"}
        parts = ["BEGIN;"]
        parts.append("INSERT INTO devices (id, name, mac, platform, sys_id, guid, firmware, ip, state, info,"
                     " extra_info, now_playing, username, password, fingerprint, autolink, pending_restore,"
                     " boot_time, updated_at, adopted_at, created_at) VALUES\n" + ",\n".join(devices) + ";")
        if groups:
            parts.append("INSERT INTO groups (id, name, settings, metadata, updated_at, created_at) VALUES\n"
                         + ",\n".join(groups) + ";")
            parts.append("INSERT INTO group_multicasts (ip, port, group_id) VALUES\n" + ",\n".join(multicasts) + ";")
        if members:
            parts.append("INSERT INTO group_devices (device_id, group_id) VALUES\n" + ",\n".join(members) + ";")
        parts.append(f"UPDATE settings SET space_name = 'Bench hall', recovery_settings = "
                     f"{q(json.dumps(recovery))} WHERE application_id = {q(self.app_id)};")
        parts.append("COMMIT;")
        self.seed_sql = os.path.join(self.work, "seed.sql")
        with open(self.seed_sql, "w") as f:
            f.write("\n".join(parts) + "\n")

    def insert_baseline(self):
        """Tables emptied (untimed), then the seed transaction (timed)."""
        self.empty_tables()
        t0 = time.monotonic()
        self.psql("-f", self.seed_sql)
        return time.monotonic() - t0

    def copy_baseline(self):
        out = os.path.join(self.work, "copy")
        os.makedirs(out, exist_ok=True)
        args = []
        for t in TABLES:
            args += ["-c", f"\\copy (SELECT * FROM {t}) TO '{os.path.join(out, t + '.tsv')}'"]
        t0 = time.monotonic()
        self.psql(*args)
        elapsed = time.monotonic() - t0
        size = sum(os.path.getsize(os.path.join(out, t + ".tsv")) for t in TABLES)
        return elapsed, size

    # ---- the service

    def export(self):
        t0 = time.monotonic()
        status, body = http("GET", self.api + "/space/recovery/export", timeout=600)
        elapsed = time.monotonic() - t0
        if status != 200:
            raise Failure(f"export answered {status}: {body[:300]!r}")
        doc = json.loads(body)
        records = {k.lower(): v for k, v in doc.get("Records", {}).items()}
        got = (len(records.get("devices") or []), len(records.get("groups") or []))
        if got != (self.n, self.g):
            self.fail(f"the export holds {got[0]} devices and {got[1]} groups, wanted {self.n} and {self.g}")
        path = os.path.join(self.folder, RESTORE_NAME)
        with os.fdopen(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "wb") as f:
            f.write(body)
        return elapsed, len(body)

    def recovery_log(self):
        return os.path.join(self.log_dir, "recovery.log")

    def log_offset(self):
        try:
            return os.path.getsize(self.recovery_log())
        except OSError:
            return 0

    def phases(self, offset):
        """Seconds spent reading the file and in each table, from the time
        stamps of the service's own log lines (what the restore logged
        after `offset`)."""
        marks = {}
        try:
            with open(self.recovery_log(), errors="replace") as f:
                f.seek(offset)
                for line in f:
                    stamp, _, rest = line.partition(" ")
                    for key, text in (("start", "restore started"), ("devices", "restoring table[devices]"),
                                      ("groups", "restoring table[groups]"),
                                      ("settings", "restoring table[settings]"), ("end", "restore completed")):
                        if rest.endswith(text + "\n") and key not in marks:
                            marks[key] = self.stamp(stamp)
        except OSError:
            return {}
        order = ("start", "devices", "groups", "settings", "end")
        out = {}
        for a, b, name in zip(order, order[1:], ("read", "devices", "groups", "settings")):
            if a in marks and b in marks:
                out[name] = marks[b] - marks[a]
        return out

    @staticmethod
    def stamp(text):
        """Seconds of an RFC 3339 UTC time stamp with up to nanoseconds."""
        day, _, clock = text.rstrip("Z").partition("T")
        whole, _, frac = clock.partition(".")
        t = time.mktime(time.strptime(day + " " + whole, "%Y-%m-%d %H:%M:%S"))
        return t + float("0." + (frac or "0"))

    def wait_first_fw_check(self):
        """The firmware checker runs once shortly after start-up over every
        stored device; the rounds start after it, so it does not land in one."""
        log = os.path.join(self.log_dir, "firmware.log")

        def size():
            try:
                return os.path.getsize(log)
            except OSError:
                return 0

        def ran():
            try:
                return "check running..." in open(log, errors="replace").read()
            except OSError:
                return False

        if not wait_until_or_none(ran, 90):
            say("note: no first firmware check seen within 90 s")
            return
        last, still = size(), 0
        while still < 10:
            time.sleep(0.2)
            now = size()
            still = still + 1 if now == last else 0
            last = now

    def restore(self, events, label):
        """(seconds to RESTORE_COMPLETED, seconds to the answer, event counts)."""
        start = len(events.items)
        offset = self.log_offset()
        t0 = time.monotonic()
        try:
            status, body = http("POST", self.api + "/space/recovery", {"filename": RESTORE_NAME}, timeout=3600)
        except OSError as e:
            status, body = None, repr(e).encode()
        answered = time.monotonic() - t0
        if status != 204:
            self.fail(f"{label} restore answered {status}: {body[:300]!r}")
        done = events.wait(lambda n, b: n == "RESTORE_COMPLETED", start, 60)
        completed = None
        if done is None:
            self.fail(f"{label} restore: no RESTORE_COMPLETED on the event client ({events.closed or 'connected'})")
        else:
            completed = events.items[done][0] - t0
            if events.items[done][2] != {"result": "success"}:
                self.fail(f"{label} restore: RESTORE_COMPLETED {events.items[done][2]}")
        seen = {}
        percents = []
        for _, name, body in events.items[start:(done + 1) if done is not None else None]:
            seen[name] = seen.get(name, 0) + 1
            if name == "RESTORE_PROGRESS" and isinstance(body, dict):
                percents.append(body.get("percent"))
        got = self.counts()
        want = (self.n, self.g, self.members, self.g)
        if got != want:
            self.fail(f"after the {label} restore: devices/groups/memberships/multicasts {got}, wanted {want}")
        if not events.connected():
            self.fail(f"the event client was dropped during the {label} restore: {events.closed}")
        return completed, answered, seen, percents, self.phases(offset)

    def fail(self, text):
        say("FAILED: " + text)
        self.failures.append(text)

    def pending_restore(self):
        return int(self.sql("SELECT count(*) FROM devices WHERE pending_restore"))

    def rss_mib(self):
        try:
            for line in open(f"/proc/{self.procs['service'].pid}/status"):
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        except (OSError, KeyError):
            pass
        return float("nan")

    # ---- the run

    def run(self):
        self.prepare()
        self.build_seed()
        say(f"build {self.build} ({self.build_kind}); {self.n} devices, {self.g} groups "
            f"({self.members} memberships), {self.rounds} round(s)")
        say(f"seed transaction {os.path.getsize(self.seed_sql) / 1e6:.2f} MB of SQL; devices in state DISCONNECTED, "
            f"passwords {'sealed with the key file' if AESGCM else 'random text with the sealed marker'}")
        self.insert_baseline()
        self.wait_first_fw_check()
        events = EventClient(self.port)
        if not events.ping():
            say("note: the event socket did not answer a ping before the rounds")
        all_seen = {}
        for r in range(1, self.rounds + 1):
            row = {}
            row["insert"] = self.insert_baseline()
            if self.counts() != (self.n, self.g, self.members, self.g):
                raise Failure(f"the seed did not take: {self.counts()}")
            row["copy"], row["copy_bytes"] = self.copy_baseline()
            row["export"], row["export_bytes"] = self.export()
            row["inplace"], row["inplace_answer"], seen_a, pct_a, ph_a = self.restore(events, "in-place")
            self.empty_tables()
            row["fresh"], row["fresh_answer"], seen_b, pct_b, ph_b = self.restore(events, "fresh")
            for k, v in ph_a.items():
                row["inplace_" + k] = v
            for k, v in ph_b.items():
                row["fresh_" + k] = v
            row["pending"] = self.pending_restore()
            row["rss"] = self.rss_mib()
            for seen in (seen_a, seen_b):
                for k, v in seen.items():
                    all_seen[k] = all_seen.get(k, 0) + v
            self.rows.append(row)
            say(f"round {r}: insert {row['insert']:.3f} s | copy {row['copy']:.3f} s ({row['copy_bytes'] / 1e6:.2f} MB)"
                f" | export {row['export']:.3f} s ({row['export_bytes'] / 1e6:.2f} MB)"
                f" | restore in place {self.secs(row['inplace'])} (answer {row['inplace_answer']:.2f} s)"
                f" | restore fresh {self.secs(row['fresh'])} (answer {row['fresh_answer']:.2f} s)")
            say(f"round {r}: export/copy {ratio(row['export'], row['copy']):.1f}"
                f" | fresh/insert {self.ratio_of(row['fresh'], row['insert'])}"
                f" | in-place/insert {self.ratio_of(row['inplace'], row['insert'])}"
                f" | pending_restore rows after fresh {row['pending']} | service RSS {row['rss']:.0f} MiB")
            say(f"round {r}: from the service's log: in place {self.fmt_phases(ph_a)}; fresh {self.fmt_phases(ph_b)}")
            say(f"round {r}: events in place {self.fmt_seen(seen_a)} progress {pct_a};"
                f" fresh {self.fmt_seen(seen_b)} progress {pct_b}")
        alive = events.connected()
        pong = events.ping() if alive else False
        say(f"event client: {'stayed connected' if alive else 'DROPPED: ' + str(events.closed)}"
            f"{' (answered a ping at the end)' if pong else ''}; {events.frames} frames read;"
            f" events {self.fmt_seen(all_seen)}")
        if not alive:
            self.fail(f"the event client was dropped: {events.closed}")
        events.close()
        self.summary()
        os.unlink(os.path.join(self.folder, RESTORE_NAME))

    @staticmethod
    def secs(v):
        return "n/a" if v is None else f"{v:.2f} s"

    @staticmethod
    def ratio_of(a, b):
        return "n/a" if a is None else f"{ratio(a, b):.1f}"

    @staticmethod
    def fmt_phases(ph):
        return " ".join(f"{k} {ph[k]:.2f} s" for k in ("read", "devices", "groups", "settings") if k in ph) or "n/a"

    @staticmethod
    def fmt_seen(seen):
        return ", ".join(f"{k} {v}" for k, v in sorted(seen.items(), key=lambda kv: str(kv[0]))) or "none"

    def summary(self):
        m = {k: median([row[k] for row in self.rows]) for k in
             ("insert", "copy", "export", "inplace", "fresh", "inplace_answer", "fresh_answer")}
        say(f"medians over {len(self.rows)} round(s), {self.n} devices, {self.g} groups, build {self.build_kind}:")
        say(f"  backup:  export {m['export']:.3f} s   copy baseline {m['copy']:.3f} s   export/copy "
            f"{ratio(m['export'], m['copy']):.1f}")
        say(f"  restore: fresh {m['fresh']:.2f} s (answer {m['fresh_answer']:.2f} s)   insert baseline "
            f"{m['insert']:.3f} s   fresh/insert {ratio(m['fresh'], m['insert']):.1f}")
        say(f"           in place {m['inplace']:.2f} s (answer {m['inplace_answer']:.2f} s)   in-place/insert "
            f"{ratio(m['inplace'], m['insert']):.1f}")
        for kind in ("inplace", "fresh"):
            ph = {k: median([row.get(f"{kind}_{k}") for row in self.rows]) for k in ("read", "devices", "groups",
                                                                                    "settings")}
            ph = {k: v for k, v in ph.items() if v == v}
            say(f"  {'in place' if kind == 'inplace' else 'fresh'} restore by table (service log): "
                f"{self.fmt_phases(ph)}")
        say(f"  per device: fresh {1000 * m['fresh'] / max(self.n, 1):.2f} ms, in place "
            f"{1000 * m['inplace'] / max(self.n, 1):.2f} ms")


def main():
    repo, build, work, env, devices, groups, rounds = sys.argv[1:8]
    bench = Bench(repo, build, work, env, int(devices), int(groups), int(rounds))
    try:
        bench.run()
    except Failure as e:
        print(f"recovery_bench: FAILED: {e}", file=sys.stderr, flush=True)
        return 1
    finally:
        bench.close()
    if bench.failures:
        print(f"recovery_bench: {len(bench.failures)} correctness failure(s)", file=sys.stderr, flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
