"""A device connecting back to the device socket, as an independent peer.

usage: device_socket_peer.py URL X-IDENT X-TOKEN X-TYPE [FRAMES]
Offers the sub-protocol "dcp4" over TLS (the console's certificate is not
checked, as devices do not check it), then prints one JSON line per event:
{"subprotocol": ...} once connected, {"frame": <bytes>} per message and
{"code": ..., "reason": ...} when the server closes. With FRAMES it closes
the connection itself once that many messages arrived.
"""
import asyncio
import json
import ssl
import sys

import websockets


async def main(url, ident, token, kind, frames=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    headers = {"x-ident": ident, "x-token": token, "x-type": kind}
    async with websockets.connect(url, ssl=ctx, extra_headers=headers, subprotocols=["dcp4"],
                                  ping_interval=None, close_timeout=5) as ws:
        print(json.dumps({"subprotocol": ws.subprotocol}), flush=True)
        try:
            while True:
                msg = await asyncio.wait_for(ws.recv(), 20)
                print(json.dumps({"frame": len(msg)}), flush=True)
                if frames is not None:
                    frames -= 1
                    if frames == 0:
                        return
        except websockets.ConnectionClosed as e:
            got = e.rcvd
            print(json.dumps({"code": got.code if got else None, "reason": got.reason if got else None}),
                  flush=True)


args = sys.argv[1:5] + [int(n) for n in sys.argv[5:6]]
asyncio.run(main(*args))
