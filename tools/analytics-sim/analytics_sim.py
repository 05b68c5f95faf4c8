#!/usr/bin/env python3
"""analytics-sim: a stand-in for the trace service and the crash-report service.

Two listeners play both services, one as the "dev" host and one as the
production ("prod") host, so a test sees which host a request reached:

  PUT  /traces    Content-Type application/json, a trace request   -> 202
  POST /v1/crash  Content-Type application/json, a crash report    -> 200

Every request is checked against the contract (method, path, Content-Type,
body shape); a violation is answered 400 with the reason. Every request is
recorded. A control listener (plain HTTP, loopback) lets tests read the
records and script the answers:

  GET    /requests    all records, oldest first (JSON array)
  DELETE /requests    forget them
  GET    /violations  the records that broke the contract
  PUT    /script      {"listener": "dev"|"prod"|"*", "path": "/traces",
                       "status": 500 | "delay": 4.5 | "drop": true, "times": 1}
  DELETE /script      back to the normal answers

With --tls-cert/--tls-key both listeners speak HTTPS with that certificate.
On start it prints "analytics-sim: ready dev=<port> prod=<port> control=<port>".
"""
import argparse
import datetime
import json
import re
import signal
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

METAINFO_TEXT = ("console_model", "console_firmware_version", "anonymous_console_id",
                 "anonymous_application_id", "application_version")
CRASH_TEXT = ("product_line", "type", "console_model", "console_firmware_version",
              "anonymous_console_id", "anonymous_application_id", "version", "system_time",
              "crash_log")
RFC3339 = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$")
MAX_BODY = 4 << 20


class State:
    def __init__(self, record_file):
        self.lock = threading.Lock()
        self.records = []
        self.scripts = []
        self.record_file = record_file

    def record(self, rec):
        with self.lock:
            rec["seq"] = len(self.records) + 1
            self.records.append(rec)
            if self.record_file:
                with open(self.record_file, "a", encoding="utf-8") as f:
                    f.write(json.dumps(rec) + "\n")

    def script_for(self, listener, path):
        with self.lock:
            for s in self.scripts:
                if s.get("listener", "*") not in ("*", listener):
                    continue
                if s.get("path", "*") not in ("*", path):
                    continue
                if s.get("times") is not None:
                    if s["times"] <= 0:
                        continue
                    s["times"] -= 1
                return dict(s)
        return None


def check_trace(body):
    if not isinstance(body, dict):
        return "body is not a JSON object"
    extra = set(body) - {"meta", "traces"}
    if extra:
        return "unknown members %s" % sorted(extra)
    meta = body.get("meta")
    if not isinstance(meta, dict):
        return "meta is not an object"
    extra = set(meta) - {"namespace", "type", "meta"}
    if extra:
        return "unknown meta members %s" % sorted(extra)
    for key in ("namespace", "type"):
        if not isinstance(meta.get(key), str) or not meta.get(key):
            return "meta.%s is not a non-empty string" % key
    info = meta.get("meta", {})
    if not isinstance(info, dict):
        return "meta.meta is not an object"
    for key, value in info.items():
        if key in METAINFO_TEXT:
            if not isinstance(value, str) or value == "":
                return "meta.meta.%s is not a non-empty string" % key
        elif key == "is_internal":
            if value is not True:
                return "meta.meta.is_internal is present but not true"
        else:
            return "unknown meta.meta member %s" % key
    traces = body.get("traces")
    if not isinstance(traces, list) or len(traces) != 1:
        return "traces is not an array of exactly one trace"
    trace = traces[0]
    if not isinstance(trace, dict):
        return "traces[0] is not an object"
    extra = set(trace) - {"meta", "payload"}
    if extra:
        return "unknown traces[0] members %s" % sorted(extra)
    if "meta" in trace and not isinstance(trace["meta"], dict):
        return "traces[0].meta is not an object"
    payload = trace.get("payload")
    if not isinstance(payload, dict) or set(payload) != {"data"}:
        return "traces[0].payload is not an object holding only data"
    if not isinstance(payload["data"], str):
        return "traces[0].payload.data is not a string"
    try:
        json.loads(payload["data"])
    except ValueError as e:
        return "traces[0].payload.data is not JSON text: %s" % e
    return None


def check_crash(body):
    if not isinstance(body, dict):
        return "body is not a JSON object"
    want = set(CRASH_TEXT) | {"is_internal"}
    if set(body) != want:
        return "members differ: missing %s, unknown %s" % (sorted(want - set(body)), sorted(set(body) - want))
    for key in CRASH_TEXT:
        if not isinstance(body[key], str):
            return "%s is not a string" % key
    if not isinstance(body["is_internal"], bool):
        return "is_internal is not a boolean"
    if body["type"] != "app_crash":
        return "type is not app_crash"
    if not body["product_line"].endswith("_application"):
        return "product_line does not end in _application"
    if not RFC3339.match(body["system_time"]):
        return "system_time is not RFC 3339"
    return None


ROUTES = {"/traces": ("PUT", check_trace, 202), "/v1/crash": ("POST", check_crash, 200)}


def service_handler(state, listener):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "analytics-sim"

        def setup(self):
            if isinstance(self.request, ssl.SSLSocket):
                self.request.settimeout(10)
                self.request.do_handshake()
            super().setup()

        def log_message(self, fmt, *args):
            pass

        def answer(self, status, text=""):
            data = text.encode()
            self.send_response(status)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def handle_any(self):
            path = self.path.split("?", 1)[0]
            ctype = self.headers.get("Content-Type", "")
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(min(length, MAX_BODY)) if length > 0 else b""
            rec = {"listener": listener, "method": self.command, "path": path, "content_type": ctype,
                   "user_agent": self.headers.get("User-Agent", ""), "time": time.time(),
                   "body": raw.decode("utf-8", "replace"), "violation": None}
            try:
                rec["json"] = json.loads(raw) if raw else None
            except ValueError:
                rec["json"] = None
            route = ROUTES.get(path)
            if route is None:
                rec["violation"] = "unknown path %s" % path
            elif self.command != route[0]:
                rec["violation"] = "method %s, want %s" % (self.command, route[0])
            elif ctype.split(";")[0].strip().lower() != "application/json":
                rec["violation"] = "Content-Type %r, want application/json" % ctype
            elif length > MAX_BODY:
                rec["violation"] = "body too large"
            elif rec["json"] is None and raw.strip() != b"null":
                rec["violation"] = "body is not JSON"
            else:
                rec["violation"] = route[1](rec["json"])
            if rec["violation"]:
                rec["status"] = 400
                state.record(rec)
                return self.answer(400, rec["violation"])
            script = state.script_for(listener, path)
            rec["status"] = route[2]
            if script:
                rec["script"] = script
                if script.get("drop"):
                    rec["status"] = None
                    state.record(rec)
                    self.close_connection = True
                    try:
                        self.request.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                    return
                rec["status"] = int(script.get("status", route[2]))
                if script.get("delay"):
                    # Recorded on arrival: the caller may give up before the answer.
                    state.record(rec)
                    time.sleep(float(script["delay"]))
                    return self.answer(rec["status"], "scripted")
            state.record(rec)
            self.answer(rec["status"], "accepted" if rec["status"] < 300 else "scripted")

        do_GET = do_PUT = do_POST = do_PATCH = do_DELETE = handle_any

    return Handler


def control_handler(state):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):
            pass

        def reply(self, status, value):
            data = json.dumps(value).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def body(self):
            length = int(self.headers.get("Content-Length") or 0)
            return json.loads(self.rfile.read(length) or b"null")

        def do_GET(self):
            with state.lock:
                records = list(state.records)
            if self.path == "/requests":
                return self.reply(200, records)
            if self.path == "/violations":
                return self.reply(200, [r for r in records if r["violation"]])
            self.reply(404, {"error": "unknown"})

        def do_PUT(self):
            if self.path != "/script":
                return self.reply(404, {"error": "unknown"})
            try:
                script = self.body()
            except ValueError as e:
                return self.reply(400, {"error": str(e)})
            if not isinstance(script, dict):
                return self.reply(400, {"error": "script is not an object"})
            with state.lock:
                state.scripts.insert(0, script)
            self.reply(200, script)

        def do_DELETE(self):
            with state.lock:
                if self.path == "/requests":
                    state.records.clear()
                elif self.path == "/script":
                    state.scripts.clear()
                else:
                    return self.reply(404, {"error": "unknown"})
            self.reply(200, {})

    return Handler


class QuietServer(ThreadingHTTPServer):
    daemon_threads = True

    # Peers that hang up (time-outs, refused certificates) are part of the tests.
    def handle_error(self, request, client_address):
        pass


def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()


def main():
    p = argparse.ArgumentParser(description="trace and crash-report service simulator")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--dev-port", type=int, default=0)
    p.add_argument("--prod-port", type=int, default=0)
    p.add_argument("--control-port", type=int, default=0)
    p.add_argument("--tls-cert", help="PEM certificate: serve HTTPS")
    p.add_argument("--tls-key", help="PEM private key of --tls-cert")
    p.add_argument("--record", help="also append every record to this file (JSON lines)")
    args = p.parse_args()

    state = State(args.record)
    context = None
    if args.tls_cert or args.tls_key:
        if not (args.tls_cert and args.tls_key):
            p.error("--tls-cert and --tls-key go together")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)

    servers = {}
    for name, port in (("dev", args.dev_port), ("prod", args.prod_port)):
        server = QuietServer((args.host, port), service_handler(state, name))
        if context:
            server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
        servers[name] = server
    control = QuietServer(("127.0.0.1", args.control_port), control_handler(state))
    for s in list(servers.values()) + [control]:
        serve(s)

    print("analytics-sim: ready dev=%d prod=%d control=%d" % (
        servers["dev"].server_address[1], servers["prod"].server_address[1], control.server_address[1]),
        flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    # A parent that blocks these signals for its own handling (the service,
    # its tests) passes the mask on: take them back.
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM, signal.SIGINT})
    stop.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
