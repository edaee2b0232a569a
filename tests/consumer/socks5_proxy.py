#!/usr/bin/python3
"""A SOCKS5 proxy for the consumer check (RFC 1928, CONNECT only), requiring the user name
"host" and the password "secret" (RFC 1929). Prints "listening PORT" and "tunnel HOST:PORT"
for each tunnel it opens."""
import asyncio
import struct


async def pipe(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    finally:
        writer.close()


async def serve(reader, writer):
    version, count = await reader.readexactly(2)
    methods = await reader.readexactly(count)
    if version != 5 or 2 not in methods:
        writer.write(b"\x05\xff")
        return writer.close()
    writer.write(b"\x05\x02")
    _, length = await reader.readexactly(2)
    user = await reader.readexactly(length)
    password = await reader.readexactly((await reader.readexactly(1))[0])
    ok = user == b"host" and password == b"secret"
    writer.write(b"\x01\x00" if ok else b"\x01\x01")
    if not ok:
        return writer.close()
    _, command, _, kind = await reader.readexactly(4)
    if command != 1 or kind != 3:
        return writer.close()
    host = (await reader.readexactly((await reader.readexactly(1))[0])).decode()
    port = struct.unpack("!H", await reader.readexactly(2))[0]
    upstream_reader, upstream_writer = await asyncio.open_connection(host, port)
    print("tunnel %s:%d" % (host, port), flush=True)
    writer.write(b"\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00")
    await asyncio.gather(pipe(reader, upstream_writer), pipe(upstream_reader, writer))


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    print("listening %d" % server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()


asyncio.run(main())
