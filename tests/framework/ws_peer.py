"""An independent WebSocket client for the event socket: connects, pings,
reports "ready", then decodes the binme messages it receives and prints each
as one JSON line {"header": ..., "body": ...}."""
import asyncio
import json
import struct
import sys
import zlib

import websockets


def segment(data, offset):
    kind, fmt, compressed, _reserved, length = struct.unpack_from(">BBBBI", data, offset)
    start = offset + 8
    raw = data[start:start + length]
    if compressed:
        raw = zlib.decompress(raw)
    if fmt == 1:
        value = json.loads(raw) if raw else None
    elif fmt == 2:
        value = raw.decode("utf-8")
    else:
        value = raw.hex()
    return kind, value, start + length


async def main(url, count):
    async with websockets.connect(url, ping_interval=None, max_size=None) as ws:
        pong = await ws.ping(b"hello")
        await pong
        print("ready", flush=True)
        for _ in range(count):
            data = await ws.recv()
            kind1, first, nxt = segment(data, 0)
            kind2, second, _ = segment(data, nxt)
            header, body = (first, second) if kind1 == 1 else (second, first)
            print(json.dumps({"header": header, "body": body, "binary": isinstance(data, bytes)}), flush=True)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], int(sys.argv[2])))
