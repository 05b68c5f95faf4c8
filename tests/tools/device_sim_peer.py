"""The console's side of device-sim, written from the byte layouts alone (no
code of the service): binme framing, DCPv4 messages, the device call-back
server and a discovery probe.

  device_sim_peer.py callback --cert C --key K --port-file F --mac M --token T
                              --platform P --bundle B --bad-bundle B --uid U --broker-port N
                              --ssh-user U --ssh-password-file F --out R
  device_sim_peer.py request ACTION JSON OUTFILE     (prints the request id)
  device_sim_peer.py decode                          (hex lines in, JSON lines out)
  device_sim_peer.py discover IP                     (prints {adopted, controller})
"""
import argparse
import asyncio
import json
import socket
import ssl
import struct
import sys
import time
import uuid

import websockets

FORMAT_JSON, FORMAT_TEXT, FORMAT_BYTES = 1, 2, 3


def segment(kind, content):
    if isinstance(content, (bytes, bytearray)):
        fmt, data = FORMAT_BYTES, bytes(content)
    elif isinstance(content, str):
        fmt, data = FORMAT_TEXT, content.encode()
    else:
        fmt, data = FORMAT_JSON, json.dumps(content, separators=(",", ":")).encode()
    return struct.pack(">BBBBI", kind, fmt, 0, 0, len(data)) + data


def message(header, body):
    return segment(1, header) + segment(2, body)


def request(action, body):
    rid = str(uuid.uuid4())
    header = {"id": rid, "type": "request", "timestamp": int(time.time()), "action": action}
    return rid, message(header, body)


def decode(frame):
    """(header, body) of a binme frame; raises on anything malformed."""
    l1 = struct.unpack(">I", frame[4:8])[0]
    l2 = struct.unpack(">I", frame[8 + l1 + 4:8 + l1 + 8])[0]
    if len(frame) < 16 + l1 + l2:
        raise ValueError("short frame")
    first, second = frame[:8 + l1], frame[8 + l1:16 + l1 + l2]
    header, body = (second, first) if first[0] == 2 else (first, second)

    def content(seg):
        if seg[2] != 0:
            raise ValueError("compressed segments are not expected from devices")
        raw = seg[8:]
        if seg[1] == FORMAT_JSON:
            return json.loads(raw)
        if seg[1] == FORMAT_TEXT:
            return raw.decode()
        return raw

    return content(header), content(body)


async def callback(args):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    bundle = open(args.bundle, "rb").read()
    bad_bundle = open(args.bad_bundle, "rb").read()
    ssh_password = open(args.ssh_password_file).read().strip()
    result = {}
    done = asyncio.get_running_loop().create_future()

    async def handler(ws, path):
        try:
            h = ws.request_headers
            result["path"] = path
            result["headers"] = {k: h.get(k) for k in ("x-ident", "x-type")}
            result["tokenMatches"] = h.get("x-token") == args.token
            result["subprotocol"] = h.get("Sec-WebSocket-Protocol")
            result["remote"] = ws.remote_address[0]
            for action, body in (("badCerts", bad_bundle), ("addCerts", bundle),
                                 ("adopt", {"controller_uid": args.uid, "controller_ip": "127.0.0.1",
                                            "controller_port": int(args.broker_port),
                                            "ssh_username": args.ssh_user,
                                            "ssh_password": ssh_password})):
                rid, frame = request("addCerts" if action == "badCerts" else action, body)
                await ws.send(frame)
                header, _ = decode(await asyncio.wait_for(ws.recv(), 10))
                result[action] = {"sameId": header["id"] == rid, "type": header["type"],
                                  "errorCode": header.get("errorCode"), "error": header.get("error")}
            # Not a request: the device must ignore it and stay on the line.
            await ws.send(b"\x00\x01garbage")
            rid, frame = request("noSuchAction", {})
            await ws.send(frame)
            header, _ = decode(await asyncio.wait_for(ws.recv(), 10))
            result["unknown"] = {"sameId": header["id"] == rid, "errorCode": header.get("errorCode")}
        except Exception as e:  # reported through the result file
            result["exception"] = repr(e)
        finally:
            if not done.done():
                done.set_result(True)

    # No sub-protocol is chosen in the answer, as the console does.
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context) as server:
        port = server.sockets[0].getsockname()[1]
        with open(args.port_file, "w") as f:
            f.write(str(port))
        await asyncio.wait_for(done, 60)
    with open(args.out, "w") as f:
        json.dump(result, f)


def discover(ip):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(5)
    s.sendto(bytes([1, 0, 0, 0]), (ip, 10001))
    data, _ = s.recvfrom(2048)
    entries, i = {}, 4
    while i + 3 <= len(data):
        code, n = data[i], struct.unpack(">H", data[i + 1:i + 3])[0]
        entries[code] = data[i + 3:i + 3 + n]
        i += 3 + n
    controller = entries.get(38)
    print(json.dumps({"adopted": entries[23][-1] == 2,
                      "controller": str(uuid.UUID(bytes=controller[-16:])) if controller else None}))


def main():
    mode = sys.argv[1]
    if mode == "callback":
        p = argparse.ArgumentParser()
        for flag in ("cert", "key", "port-file", "mac", "token", "platform", "bundle", "bad-bundle", "uid",
                     "broker-port", "ssh-user", "ssh-password-file", "out"):
            p.add_argument("--" + flag, required=True)
        asyncio.run(callback(p.parse_args(sys.argv[2:])))
    elif mode == "request":
        rid, frame = request(sys.argv[2], json.loads(sys.argv[3]))
        with open(sys.argv[4], "wb") as f:
            f.write(frame)
        print(rid)
    elif mode == "decode":
        for line in sys.stdin:
            line = line.strip()
            try:
                header, body = decode(bytes.fromhex(line))
            except Exception:
                print(json.dumps({"undecodable": line[:64]}), flush=True)
                continue
            if isinstance(body, bytes):
                body = {"bytes": len(body)}
            print(json.dumps({"header": header, "body": body}), flush=True)
    elif mode == "discover":
        discover(sys.argv[2])
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
