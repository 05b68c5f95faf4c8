"""Firmware delivery to many devices at once, through the built service and
through nginx serving the same image with the same certificate (see run.sh).

  fw_bench.py <repo> <build-dir> <work-dir> <services.env> CLIENTS MIB ROUNDS

Each round has three phases, each N concurrent curl processes (one source
address each, 127.0.0.10 upwards, TLS unchecked like a device) fetching the
one FEN image:
  empty  the service's firmware.dir emptied: one upstream download from
         firmware-sim (no faults, full speed) streamed to every device;
  warm   the service answering from its cache;
  nginx  nginx over TLS, same certificate, same file.
"empty" always comes before "warm"; nginx moves between rounds.

Bodies go to files in a tmpfs directory and are hashed after the phase, so
hashing is not part of the timed transfer. Prints per round and medians the
aggregate MB/s (10^6 bytes/s), warm/nginx and empty/nginx, the upstream GET
count of each empty phase and the service's resident memory. Exit status 1
only when a body (status, length, SHA-256, checksum header) was wrong, an
empty phase did not cause exactly one upstream GET, or the stack would not
start; the speed goal is printed, never asserted.
"""
import base64
import grp
import hashlib
import json
import os
import pwd
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

PRODUCT, PLATFORM, VERSION = "FEN", "fen", "4.2.0"
FILE = "fen-4.2.0.bin"
DATA_PATH = f"/data/{PRODUCT}/{FILE}"
ROUTE = f"/api/v1/firmware/{PRODUCT}/{FILE}"
GOAL_WARM = 0.8
# Where nginx sits in each round; "warm" always follows "empty".
ORDERS = (("empty", "warm", "nginx"), ("nginx", "empty", "warm"), ("empty", "nginx", "warm"))


class Failure(Exception):
    pass


def say(text):
    print(f"fw_bench: {text}", flush=True)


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
    try:
        return status, json.loads(raw) if raw else None
    except ValueError:
        return status, raw.decode("utf-8", "replace")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), 0.5).close()
        return True
    except OSError:
        return False


def status_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def mib(kib):
    return kib / 1024.0


def ratio(a, b):
    return a / b if b else float("nan")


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


class RssSampler:
    """Peak VmRSS of one process while running (every 20 ms)."""

    def __init__(self, pid):
        self.pid, self.peak = pid, 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, status_kib(self.pid, "VmRSS"))
            self._stop.wait(0.02)

    def stop(self):
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, status_kib(self.pid, "VmRSS"))
        return self.peak


class Bench:
    def __init__(self, repo, build, work, env_file, clients, size_mib, rounds):
        self.repo, self.build, self.work = repo, build, work
        self.clients, self.size, self.rounds = clients, size_mib * 1048576, rounds
        self.svc = dict(line.strip().split("=", 1) for line in open(env_file) if "=" in line)
        cache = cmake_cache(build)
        # The configuration and migrations of the tree this build was made from.
        src = cache.get("CMAKE_HOME_DIRECTORY", "")
        self.src = src if os.path.isfile(os.path.join(src, "configs/config.json")) else repo
        self.build_kind = "%s%s" % (cache.get("CMAKE_BUILD_TYPE") or "?",
                                    ", sanitizers" if cache.get("TAVRI_SANITIZE", "").upper() in ("ON", "1", "TRUE")
                                    else "")
        self.procs, self.logs = {}, {}
        self.certs = os.path.join(work, "certs")
        self.fw_dir = os.path.join(work, "firmware")
        self.www = os.path.join(work, "www")
        self.bodies = None
        self.bad_bodies = []  # texts
        self.bad_counts = []

    # ---- processes

    def start(self, name, argv, **kw):
        log = open(os.path.join(self.work, f"{name}.out"), "ab")
        self.logs[name] = log
        # A session of its own: a signal for the caller's group is not meant for it.
        self.procs[name] = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT,
                                            start_new_session=True, **kw)
        return self.procs[name]

    def stop(self, name, timeout=30):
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

    def ready_line(self, name, p):
        line = wait_until(f"{name}'s ready line",
                          lambda: next((l for l in self.out(name).splitlines() if "ready" in l), None)
                          if p.poll() is None else self.died(name), 60)
        return dict(kv.split("=", 1) for kv in line.split() if "=" in kv)

    def close(self):
        # The service first: it still talks to the simulators.
        for name in ("service", "nginx", "firmware-sim", "console-sim"):
            self.stop(name)
        if self.bodies:
            shutil.rmtree(self.bodies, ignore_errors=True)

    # ---- set-up

    def make_certs(self):
        bin_ = os.path.join(self.build, "src/cmd/tavri-play")
        os.makedirs(self.certs, exist_ok=True)
        subprocess.run([bin_, "certs", "-o", self.certs], check=True, capture_output=True)
        subprocess.run([bin_, "certs", "intermediate", "-o", self.certs, "-n", "server", "--rootkey", "root.key",
                        "--rootcert", "root.cert", "--dns", "localhost"], check=True, capture_output=True)

    def start_console_sim(self):
        p = self.start("console-sim", [os.path.join(self.build, "tools/console-sim/console-sim"),
                                       "--port", "0", "--grpc-port", "0", "--control-port", "0"])
        f = self.ready_line("console-sim", p)
        self.velmo = (int(f["port"]), int(f["grpc"]))

    def start_firmware_sim(self):
        releases = os.path.join(self.work, "releases.json")
        with open(releases, "w") as f:
            json.dump({"releases": [{"product": PRODUCT, "platform": PLATFORM, "version": VERSION,
                                     "created": "2024-03-01T00:00:00Z", "size": self.size}]}, f)
        p = self.start("firmware-sim", [
            os.path.join(self.build, "tools/firmware-sim/firmware-sim"), "--host", "127.0.0.1",
            "--cert", os.path.join(self.certs, "server.cert"), "--key", os.path.join(self.certs, "server.key"),
            "--public-host", "localhost", "--releases", releases])
        f = self.ready_line("firmware-sim", p)
        self.fw_host = f"localhost:{f['port']}"
        self.fw_ctl = f"http://127.0.0.1:{f['control']}"
        image = http("GET", self.fw_ctl + "/images")[1][DATA_PATH]
        if int(image["size"]) != self.size:
            raise Failure(f"firmware-sim's image is {image['size']} bytes, wanted {self.size}")
        self.sha_hex = image["sha256"].lower()
        self.sha_b64 = base64.b64encode(bytes.fromhex(self.sha_hex)).decode()

    def upstream_gets(self):
        return int((http("GET", self.fw_ctl + "/counts")[1] or {}).get(DATA_PATH, 0))

    def write_config(self):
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
        self.internal_port, self.public_port = free_port(), free_port()
        cfg["adoption"]["enable"] = False
        cfg["database"].update(hostname=self.svc["TAVRI_PG_HOST"], port=int(self.svc["TAVRI_PG_PORT"]),
                               username=self.svc["TAVRI_PG_USER"], password=self.svc["TAVRI_PG_PASSWORD"],
                               db=self.svc["TAVRI_PG_DB"])
        cfg["migration"]["path"] = os.path.join(self.src, "migrations")
        cfg["mqtt"]["host"] = f"tcp://127.0.0.1:{self.svc['TAVRI_MQTT_PORT']}"
        cfg["velmo"].update(host=f"127.0.0.1:{self.velmo[0]}", grpcAddress=f"127.0.0.1:{self.velmo[1]}")
        cfg["http"]["internal"]["port"] = self.internal_port
        cfg["http"]["public"].update(port=self.public_port, tlsCert=os.path.join(self.certs, "server.cert"),
                                     tlsKey=os.path.join(self.certs, "server.key"))
        cfg["firmware"].update(dir=self.fw_dir, port=self.public_port, metadataHost=self.fw_host,
                               downloadHost=self.fw_host,
                               sku={PLATFORM: {"product": PRODUCT, "platform": PLATFORM,
                                               "constraint": ">=4.1.0, <5.0.0"}})
        cfg["tls"] = {"caFile": os.path.join(self.certs, "root.cert")}
        key = cfg["adoption"]["passwordKeyFile"]
        os.makedirs(os.path.dirname(key), mode=0o700, exist_ok=True)
        with os.fdopen(os.open(key, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(os.urandom(32).hex() + "\n")
        os.makedirs(cfg["albumart"]["folder"], exist_ok=True)
        os.makedirs(self.fw_dir, exist_ok=True)
        self.config = os.path.join(work, "config.json")
        with os.fdopen(os.open(self.config, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            json.dump(cfg, f, indent=2)

    def start_service(self):
        p = self.start("service", [os.path.join(self.build, "src/cmd/tavri-play"), "-c", self.config],
                       cwd=self.src)
        api = f"http://127.0.0.1:{self.internal_port}/api/v1/info"

        def up():
            if p.poll() is not None:
                self.died("service")
            try:
                return http("GET", api, timeout=2)[0] == 200 and listening(self.public_port)
            except OSError:
                return False

        wait_until("the service's APIs", up, 180, 0.1)
        self.service_pid = p.pid

    def start_nginx(self):
        """nginx as the current user, everything it writes in work/nginx."""
        exe = shutil.which("nginx", path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
        if not exe:
            raise Failure("nginx is not installed (Debian package nginx; scripts/install-deps.sh)")
        base = os.path.join(self.work, "nginx")
        for d in ("", "tmp"):
            os.makedirs(os.path.join(base, d), exist_ok=True)
        os.makedirs(os.path.join(self.www, PRODUCT), exist_ok=True)
        # The image as the maker serves it (one upstream GET, counted before the rounds).
        self.curl_one(f"https://{self.fw_host.replace('localhost', '127.0.0.1')}{DATA_PATH}",
                      os.path.join(self.www, PRODUCT, FILE))
        if self.file_sha(os.path.join(self.www, PRODUCT, FILE)) != self.sha_hex:
            raise Failure("the image fetched from firmware-sim does not match its SHA-256")
        self.nginx_port = free_port()
        user = ""
        if os.geteuid() == 0:
            # Workers would otherwise drop to nobody, who cannot read the work dir.
            user = "user %s %s;" % (pwd.getpwuid(os.getuid()).pw_name, grp.getgrgid(os.getgid()).gr_name)
        tmp = os.path.join(base, "tmp")
        conf = os.path.join(base, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""{user}
daemon off;
worker_processes auto;
pid {base}/nginx.pid;
error_log {base}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log {base}/access.log;
  client_body_temp_path {tmp}/body;
  proxy_temp_path {tmp}/proxy;
  fastcgi_temp_path {tmp}/fastcgi;
  uwsgi_temp_path {tmp}/uwsgi;
  scgi_temp_path {tmp}/scgi;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 30s;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{self.nginx_port} ssl;
    ssl_certificate {self.certs}/server.cert;
    ssl_certificate_key {self.certs}/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    location /api/v1/firmware/ {{ alias {self.www}/; }}
  }}
}}
""")
        p = self.start("nginx", [exe, "-p", base, "-e", os.path.join(base, "error.log"), "-c", conf])
        wait_until("nginx listening", lambda: listening(self.nginx_port) if p.poll() is None else self.died("nginx"),
                   30)
        self.nginx_access = os.path.join(base, "access.log")

    def tls_of(self, port):
        r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-brief"],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
        got = {}
        for line in (r.stdout + r.stderr).splitlines():
            if ":" in line:
                k, v = line.split(":", 1)
                got[k.strip()] = v.strip()
        return f"{got.get('Protocol version', '?')} {got.get('Ciphersuite', '?')}"

    # ---- transfers

    def curl_argv(self, url, out, headers, source=None):
        argv = ["curl", "-sS", "-k", "--http1.1", "--connect-timeout", "30",
                "--max-time", str(max(300, self.size * self.clients // 1000000)),
                "-o", out, "-D", headers, "-w", "%{http_code} %{size_download}"]
        if source:
            argv += ["--interface", f"host!{source}"]
        return argv + [url]

    def curl_one(self, url, out):
        r = subprocess.run(self.curl_argv(url, out, os.devnull), capture_output=True, text=True, timeout=600)
        if r.returncode != 0 or not r.stdout.startswith("200 "):
            raise Failure(f"GET {url}: curl {r.returncode} {r.stdout} {r.stderr.strip()}")

    @staticmethod
    def file_sha(path):
        h = hashlib.sha256()
        with open(path, "rb") as f:
            while chunk := f.read(1 << 20):
                h.update(chunk)
        return h.hexdigest()

    def fetch_all(self, tag, url, header_b64):
        """Every client at once; (aggregate MB/s, seconds). Every body is
        checked afterwards and its file removed."""
        procs, results = [], []
        try:
            t0 = time.monotonic()
            for i in range(self.clients):
                out = os.path.join(self.bodies, f"{tag}-{i}.bin")
                hdr = os.path.join(self.bodies, f"{tag}-{i}.hdr")
                procs.append((out, hdr, subprocess.Popen(
                    self.curl_argv(url, out, hdr, f"127.0.0.{10 + i}"),
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)))
            for out, hdr, p in procs:
                stdout, stderr = p.communicate()
                results.append((out, hdr, p.returncode, stdout, stderr))
            elapsed = time.monotonic() - t0
        finally:
            for _, _, p in procs:  # only when interrupted: the rest are done
                if p.poll() is None:
                    p.kill()
                    p.wait()
        total = 0
        for i, (out, hdr, rc, stdout, stderr) in enumerate(results):
            code, _, size = stdout.partition(" ")
            total += int(size) if size.isdigit() else 0
            problem = None
            if rc != 0 or code != "200":
                problem = f"curl {rc}, status {code}: {stderr.strip()[:200]}"
            elif int(size) != self.size:
                problem = f"{size} bytes, wanted {self.size}"
            elif self.file_sha(out) != self.sha_hex:
                problem = "SHA-256 differs from the image's"
            elif header_b64:
                sums = [l.split(":", 1)[1].strip() for l in open(hdr, errors="replace")
                        if l.lower().startswith("x-sha256-checksum:")]
                if sums != [header_b64]:
                    problem = f"X-SHA256-Checksum {sums}, wanted {header_b64}"
            if problem:
                self.bad_bodies.append(f"{tag} client {i} (127.0.0.{10 + i}): {problem}")
            for path in (out, hdr):
                try:
                    os.unlink(path)
                except OSError:
                    pass
        return total / elapsed / 1e6, elapsed

    def empty_cache(self):
        for name in os.listdir(self.fw_dir):
            path = os.path.join(self.fw_dir, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)

    def cached(self):
        return os.path.isfile(os.path.join(self.fw_dir, PLATFORM, FILE))

    def phase(self, kind, rnd, row):
        if kind == "nginx":
            row["nginx"], _ = self.fetch_all(f"r{rnd}-nginx", f"https://127.0.0.1:{self.nginx_port}{ROUTE}", None)
            return
        if kind == "empty":
            status, _ = http("DELETE", self.fw_ctl + "/faults")
            if status not in (200, 204):
                raise Failure(f"firmware-sim DELETE /faults: {status}")
            self.empty_cache()
        elif not self.cached():
            say(f"round {rnd}: the cache holds no {FILE} before the warm phase")
        before = self.upstream_gets()
        idle = status_kib(self.service_pid, "VmRSS")
        sampler = RssSampler(self.service_pid)
        row[kind], _ = self.fetch_all(f"r{rnd}-{kind}", f"https://127.0.0.1:{self.public_port}{ROUTE}",
                                      self.sha_b64)
        peak = sampler.stop()
        row[kind + "_gets"] = self.upstream_gets() - before
        row["rss_idle"] = min(row.get("rss_idle", idle), idle)
        row["rss_peak"] = max(row.get("rss_peak", 0), peak)
        if kind == "empty":
            if row["empty_gets"] != 1:
                self.bad_counts.append(f"round {rnd}: the empty-cache phase made {row['empty_gets']} upstream GETs, "
                                   f"wanted exactly 1")
            try:
                # The downloading request renames its file into place after its
                # last byte went out; the warm phase must find it there.
                wait_until("the downloaded file in the cache", self.cached, 10)
            except Failure:
                say(f"round {rnd}: {FILE} is not in the cache after the empty-cache phase")

    # ---- the run

    def run(self):
        need = self.clients * self.size * 1.1 + (64 << 20)
        shm = "/dev/shm"
        if os.path.isdir(shm) and os.statvfs(shm).f_bavail * os.statvfs(shm).f_frsize > need:
            self.bodies = tempfile.mkdtemp(prefix="tavri-fwbench.", dir=shm)
        else:
            self.bodies = os.path.join(self.work, "bodies")
            os.makedirs(self.bodies)
            say(f"{shm} lacks {need / 1e9:.1f} GB: bodies go to {self.bodies} (not tmpfs)")
        self.make_certs()
        self.start_console_sim()
        self.start_firmware_sim()
        self.write_config()
        self.start_service()
        self.start_nginx()
        say(f"{self.clients} clients, {self.size >> 20} MiB image, {self.rounds} rounds; "
            f"build {self.build} ({self.build_kind}); {os.cpu_count()} cores, load {os.getloadavg()[0]:.2f}")
        say(f"TLS: service {self.tls_of(self.public_port)}; nginx {self.tls_of(self.nginx_port)}")
        # Not measured: resolves the release, fills the cache and both servers' first connections.
        self.curl_one(f"https://127.0.0.1:{self.public_port}{ROUTE}", os.devnull)
        self.curl_one(f"https://127.0.0.1:{self.nginx_port}{ROUTE}", os.devnull)
        time.sleep(1)
        idle_start = status_kib(self.service_pid, "VmRSS")
        rows = []
        for r in range(self.rounds):
            row = {}
            order = ORDERS[r % len(ORDERS)]
            for kind in order:
                self.phase(kind, r + 1, row)
            rows.append(row)
            say(f"round {r + 1} ({' -> '.join(order)}): empty {row['empty']:.1f} MB/s, "
                f"warm {row['warm']:.1f} MB/s, nginx {row['nginx']:.1f} MB/s; "
                f"warm/nginx {ratio(row['warm'], row['nginx']):.2f}, "
                f"empty/nginx {ratio(row['empty'], row['nginx']):.2f}; "
                f"upstream GETs: empty {row['empty_gets']}, warm {row['warm_gets']}; "
                f"service RSS {mib(row['rss_idle']):.1f} -> {mib(row['rss_peak']):.1f} MiB")
        med = {k: statistics.median(r[k] for r in rows) for k in ("empty", "warm", "nginx")}
        warm_ratio = statistics.median(ratio(r["warm"], r["nginx"]) for r in rows)
        empty_ratio = statistics.median(ratio(r["empty"], r["nginx"]) for r in rows)
        peak = max(r["rss_peak"] for r in rows)
        hwm = status_kib(self.service_pid, "VmHWM")
        say(f"medians over {len(rows)} rounds (MB/s = 10^6 bytes/s, all clients together):")
        say(f"  empty cache {med['empty']:8.1f} MB/s")
        say(f"  warm cache  {med['warm']:8.1f} MB/s")
        say(f"  nginx       {med['nginx']:8.1f} MB/s")
        say(f"  warm/nginx  {warm_ratio:8.2f}   (goal >= {GOAL_WARM}: "
            f"{'met' if warm_ratio >= GOAL_WARM else 'not met'})")
        say(f"  empty/nginx {empty_ratio:8.2f}")
        say(f"  upstream GETs per empty-cache phase: {[r['empty_gets'] for r in rows]} (must be 1 each)")
        say(f"  service RSS: idle {mib(idle_start):.1f} MiB, peak during transfers {mib(peak):.1f} MiB "
            f"(+{mib(peak - idle_start):.1f} MiB, x{peak / max(idle_start, 1):.2f}); VmHWM {mib(hwm):.1f} MiB")
        try:
            # Less the warm-up fetch's 127.0.0.1.
            addrs = {l.split()[0] for l in open(self.nginx_access) if l.strip()} - {"127.0.0.1"}
            say(f"  nginx saw {len(addrs)} client addresses")
        except OSError:
            pass
        checked = 3 * len(rows) * self.clients
        say(f"  bodies: {checked - len(self.bad_bodies)} of {checked} right")
        for text in self.bad_counts + self.bad_bodies[:20]:
            say(f"  WRONG: {text}")
        if self.bad_bodies or self.bad_counts:
            raise Failure("wrong bodies or upstream GET counts (above)")


def main():
    repo, build, work, env_file = sys.argv[1:5]
    clients, size_mib, rounds = (int(x) for x in sys.argv[5:8])
    if not 1 <= clients <= 245:
        print("fw_bench: clients must be 1..245 (one source address each, 127.0.0.10 up)", file=sys.stderr)
        return 2
    # TERM from run.sh's caller ends the run through the clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    bench = Bench(repo, build, work, env_file, clients, size_mib, rounds)
    try:
        bench.run()
        return 0
    except Failure as e:
        print(f"fw_bench: FAILED: {e}", file=sys.stderr, flush=True)
        return 1
    except subprocess.CalledProcessError as e:
        print(f"fw_bench: FAILED: {e.cmd[:3]}: {e.stderr}", file=sys.stderr, flush=True)
        return 1
    finally:
        bench.close()


if __name__ == "__main__":
    sys.exit(main())
