"""Time from process start to READY=1, and resident memory once idle, over
several runs of the service against the PostgreSQL of scripts/services.sh.

    /usr/bin/python3 bench/startup/startup_bench.py BUILD_DIR/src/cmd/tavri-play [runs]

The first run migrates a fresh database; the measured runs find it migrated."""
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def services():
    path = os.environ.get("TAVRI_SERVICES_ENV", os.path.join(REPO, ".services", "services.env"))
    env = {}
    with open(path) as f:
        for line in f:
            if "=" in line:
                k, v = line.strip().split("=", 1)
                env[k] = v
    return env


def config(tmp, svc, db):
    cfg = json.load(open(os.path.join(REPO, "configs", "config.json")))
    cfg["log"].update(folder=os.path.join(tmp, "logs"), errorLog=os.path.join(tmp, "logs", "error.log"))
    cfg["database"].update(hostname=svc["TAVRI_PG_HOST"], port=int(svc["TAVRI_PG_PORT"]),
                           username=svc["TAVRI_PG_USER"], password=svc["TAVRI_PG_PASSWORD"], db=db)
    cfg["mqtt"]["host"] = "tcp://%s:%s" % (svc["TAVRI_MQTT_HOST"], svc["TAVRI_MQTT_PORT"])
    cfg["migration"]["path"] = os.path.join(REPO, "migrations")
    cfg["http"]["internal"]["port"] = 0
    cfg["http"]["public"].update(port=0, tlsCert="/nonexistent", tlsKey="/nonexistent")
    cfg["albumart"]["folder"] = os.path.join(tmp, "art")
    key = os.path.join(tmp, "device-password.key")
    with open(os.open(key, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(os.urandom(32).hex())
    cfg["adoption"]["passwordKeyFile"] = key
    path = os.path.join(tmp, "config.json")
    json.dump(cfg, open(path, "w"))
    return path


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def one_run(binary, cfg, tmp):
    sock_path = os.path.join(tmp, "notify.sock")
    if os.path.exists(sock_path):
        os.unlink(sock_path)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(sock_path)
    sock.settimeout(30)
    env = dict(os.environ, NOTIFY_SOCKET=sock_path)
    t0 = time.monotonic()
    proc = subprocess.Popen([binary, "-c", cfg], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ready = None
    while ready is None:
        msg = sock.recv(65536)
        if msg == b"READY=1":
            ready = time.monotonic() - t0
    time.sleep(1.0)
    rss = rss_kib(proc.pid)
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=30)
    sock.close()
    return ready, rss


def main():
    binary = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    svc = services()
    db = "tavri_startup_bench"
    pg = dict(os.environ, PGPASSWORD=svc["TAVRI_PG_PASSWORD"])
    psql = ["psql", "-h", svc["TAVRI_PG_HOST"], "-p", svc["TAVRI_PG_PORT"], "-U", svc["TAVRI_PG_USER"], "-qAt", "-d", "postgres"]
    subprocess.run(psql + ["-c", "DROP DATABASE IF EXISTS %s WITH (FORCE)" % db], env=pg, check=True)
    subprocess.run(psql + ["-c", "CREATE DATABASE %s" % db], env=pg, check=True)
    with tempfile.TemporaryDirectory() as tmp:
        cfg = config(tmp, svc, db)
        first, _ = one_run(binary, cfg, tmp)
        times, rss = [], []
        for _ in range(runs):
            t, r = one_run(binary, cfg, tmp)
            times.append(t * 1000)
            rss.append(r / 1024)
    subprocess.run(psql + ["-c", "DROP DATABASE IF EXISTS %s WITH (FORCE)" % db], env=pg, check=True)
    print("first start (fresh database, migrations run): %.1f ms" % (first * 1000))
    print("start to READY=1 over %d runs: median %.1f ms, min %.1f, max %.1f" %
          (runs, statistics.median(times), min(times), max(times)))
    print("resident memory 1 s after READY=1: median %.1f MiB, min %.1f, max %.1f" %
          (statistics.median(rss), min(rss), max(rss)))


if __name__ == "__main__":
    main()
