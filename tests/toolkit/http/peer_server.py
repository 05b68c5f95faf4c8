#!/usr/bin/python3
"""Independent HTTP peer for http_client_test, on the standard library only.

Usage: peer_server.py CERT KEY
Serves plain HTTP, HTTPS with CERT/KEY, and HTTPS that requires a client
certificate issued by CERT, all on 127.0.0.1 with ports chosen by the system,
and prints "<http> <https> <mtls>" on one line. Ends when its input closes.

Routes:
  /echo          any method: a JSON object with method, path, query, headers
                 (lower-case names, lists of values), body and the client
                 certificate's subject (or null); answers with the status of the
                 query parameter "status" (default 200) and the header X-Peer.
  /sleep?s=N     waits N seconds, then answers 200 "slept".
  /bytes?n=N     N bytes (byte i is i % 251); "nolength=1" omits Content-Length.
  /redirect      302 to /echo.
"""
import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


class Handler(BaseHTTPRequestHandler):
    # HTTP/1.0: every answer ends its connection, so a body needs no length.
    protocol_version = "HTTP/1.0"

    def log_message(self, fmt, *args):
        pass

    def handle_any(self):
        url = urlsplit(self.path)
        query = parse_qs(url.query, keep_blank_values=True)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if url.path == "/echo":
            headers = {}
            for name, value in self.headers.items():
                headers.setdefault(name.lower(), []).append(value)
            subject = None
            if hasattr(self.connection, "getpeercert"):
                cert = self.connection.getpeercert()
                if cert:
                    subject = dict(x[0] for x in cert["subject"])
            doc = {
                "method": self.command,
                "path": url.path,
                "query": url.query,
                "headers": headers,
                "body": body.decode("utf-8", "replace"),
                "client_subject": subject,
            }
            self.answer(int(query.get("status", ["200"])[0]), json.dumps(doc).encode(),
                        [("Content-Type", "application/json"), ("X-Peer", "stdlib"),
                         ("X-Peer", "second")])
        elif url.path == "/sleep":
            time.sleep(float(query.get("s", ["1"])[0]))
            self.answer(200, b"slept")
        elif url.path == "/bytes":
            n = int(query.get("n", ["0"])[0])
            data = bytes(i % 251 for i in range(n))
            self.answer(200, data, with_length="nolength" not in query)
        elif url.path == "/redirect":
            self.answer(302, b"", [("Location", "/echo")])
        else:
            self.answer(404, b"no such route")

    def answer(self, status, data, headers=(), with_length=True):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if with_length:
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            try:
                self.wfile.write(data)
            except (BrokenPipeError, ConnectionResetError):
                pass

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = handle_any


def serve(cert=None, key=None, client_ca=None):
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        if client_ca:
            ctx.verify_mode = ssl.CERT_REQUIRED
            ctx.load_verify_locations(client_ca)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def main():
    cert, key = sys.argv[1], sys.argv[2]
    ports = [serve(), serve(cert, key), serve(cert, key, client_ca=cert)]
    print(" ".join(str(p) for p in ports), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
