"""An independent WebSocket peer for the keyed server's tests.

usage: ws_client.py URL MODE [ARG]
  listen SECONDS  print every received frame on a line, close after SECONDS
  count N         send the text frames "0" .. "N-1", then wait for the close
  echo            send every received frame back, until closed
  flood SECONDS   send 1 KiB frames as fast as the server takes them for
                  SECONDS, then print how many went out
  boom            send "boom" and print "closed <code>" when the server closes
Prints "ready" once connected. Pings are answered by the library.
"""
import asyncio
import sys
import time

import websockets


async def main(url, mode, arg):
    async with websockets.connect(url, ping_interval=None, max_size=None, close_timeout=1) as ws:
        print("ready", flush=True)
        if mode == "listen":
            end = time.monotonic() + float(arg)
            try:
                while (left := end - time.monotonic()) > 0:
                    frame = await asyncio.wait_for(ws.recv(), left)
                    print(frame if isinstance(frame, str) else frame.decode(), flush=True)
            except asyncio.TimeoutError:
                pass
        elif mode == "count":
            for i in range(int(arg)):
                await ws.send(str(i))
            await ws.wait_closed()
        elif mode == "echo":
            async for frame in ws:
                await ws.send(frame)
        elif mode == "flood":
            sent = 0
            end = time.monotonic() + float(arg)
            payload = b"x" * 1024
            try:
                while time.monotonic() < end:
                    await asyncio.wait_for(ws.send(payload), max(end - time.monotonic(), 0.01))
                    sent += 1
            except asyncio.TimeoutError:
                pass
            print(sent, flush=True)
        elif mode == "boom":
            await ws.send("boom")
            try:
                await asyncio.wait_for(ws.recv(), 10)
            except websockets.ConnectionClosed as e:
                print("closed", e.code, flush=True)
            except asyncio.TimeoutError:
                print("still open", flush=True)


asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else None))
