"""An independent WebSocket server for the persistent client's tests.

usage: ws_server.py [--mute-at-start]
Prints "port N" once listening, then "connected" for every connection.
Every text frame is echoed, except these commands:
  drop   close the TCP connection at once (no closing handshake)
  mute   stop reading the socket, so pings go unanswered from now on
Pings are answered by the library while it reads.
"""
import asyncio
import os
import select
import sys

import websockets

MUTE_AT_START = "--mute-at-start" in sys.argv


async def handler(ws, path=None):
    print("connected", flush=True)
    if MUTE_AT_START:
        ws.transport.pause_reading()
    try:
        async for frame in ws:
            if frame == "drop":
                ws.transport.abort()
                return
            if frame == "mute":
                ws.transport.pause_reading()
                continue
            await ws.send(frame)
    except websockets.ConnectionClosed:
        pass


async def until_reader_gone():
    """Ends the process once the test closed its end of our output."""
    poller = select.poll()
    poller.register(sys.stdout.fileno(), select.POLLOUT)
    while True:
        await asyncio.sleep(0.05)
        if any(ev & (select.POLLERR | select.POLLHUP) for _, ev in poller.poll(0)):
            os._exit(0)


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, ping_interval=None, max_size=None) as server:
        print("port", server.sockets[0].getsockname()[1], flush=True)
        await until_reader_gone()


asyncio.run(main())
