#!/usr/bin/python3
"""A Business Layer as one is written with Debian's python3-websockets: one send per message,
a ping every 3 s, and a client that has not answered within 8 s is dropped. Serves
ws://127.0.0.1:PORT/ws/ide/main_ide and prints "port PORT" once it listens. A client's
{"cmd": "flood", "count": N, "frame": TEXT, "first": TEXT} is answered with `first` (when
given), N copies of `frame` and a log_to_console "flood_end", each by its own send. Prints
"dropped" for each client it drops, with the longest time its own event loop went without a
turn (a send loop to a client that reads as fast as it writes never yields: meanwhile the
server reads no pong, and its keep-alive counts that against the client)."""
import asyncio
import json
import sys
import time

import websockets

longest_stall = 0.0


async def watch_loop():
    global longest_stall
    while True:
        before = time.monotonic()
        await asyncio.sleep(0.05)
        longest_stall = max(longest_stall, time.monotonic() - before - 0.05)


async def serve_client(ws, path=None):
    try:
        async for text in ws:
            command = json.loads(text)
            if command.get("cmd") != "flood":
                continue
            if command.get("first"):
                await ws.send(command["first"])
            frame = command["frame"]
            for _ in range(int(command["count"])):
                await ws.send(frame)
            await ws.send(json.dumps({"type": "log_to_console", "content": "flood_end"}))
    except websockets.exceptions.ConnectionClosedError as e:
        # A missed pong closes with 1011 ("keepalive ping timeout").
        if e.rcvd is None and e.sent is not None and e.sent.code == 1011:
            print("dropped (the server's loop stalled for up to %.1f s)" % longest_stall,
                  flush=True)


async def main():
    async with websockets.serve(serve_client, "127.0.0.1", 0, ping_interval=3,
                                ping_timeout=8, max_size=None) as server:
        port = next(iter(server.sockets)).getsockname()[1]
        print("port %d" % port, flush=True)
        await watch_loop()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
