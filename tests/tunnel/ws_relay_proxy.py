"""A websocket server behind TLS that carries each websocket's bytes to a
TCP address (the stand-in relay), for testing the agent's websocket dialer.

usage: ws_relay_proxy.py CERT KEY LISTEN_PORT TARGET_HOST TARGET_PORT

Prints "LISTENING" once ready, and for each websocket one "REQUEST" line
with the path, the Origin and Sec-WebSocket-Version headers, and "OPCODES"
with the data frame opcodes it received when it ends.
"""
import asyncio
import ssl
import sys

from websockets.legacy.server import WebSocketServerProtocol, serve


class RawFrames(WebSocketServerProtocol):
    """Hands out every data frame's bytes as they are: the agent sends binary
    bytes in text frames, which a strict UTF-8 decode would refuse."""

    async def read_message(self):
        frame = await self.read_data_frame(max_size=self.max_size)
        if frame is None:
            return None
        self.opcodes.add(frame.opcode)
        return bytes(frame.data)


async def handler(ws, path):
    ws.opcodes = getattr(ws, "opcodes", set())
    print("REQUEST path=%s origin=%s version=%s" % (
        path, ws.request_headers.get("Origin"), ws.request_headers.get("Sec-WebSocket-Version")), flush=True)
    reader, writer = await asyncio.open_connection(sys.argv[4], int(sys.argv[5]))

    async def up():
        async for msg in ws:
            writer.write(msg)
            await writer.drain()
        writer.close()

    async def down():
        while True:
            data = await reader.read(65536)
            if not data:
                break
            await ws.send(data)
        await ws.close()

    tasks = [asyncio.ensure_future(up()), asyncio.ensure_future(down())]
    await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
    for t in tasks:
        t.cancel()
    print("OPCODES %s" % sorted(int(o) for o in ws.opcodes), flush=True)


def make_protocol(*args, **kwargs):
    p = RawFrames(*args, **kwargs)
    p.opcodes = set()
    return p


async def main():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    async with serve(handler, "127.0.0.1", int(sys.argv[3]), ssl=ctx, create_protocol=make_protocol):
        print("LISTENING", flush=True)
        await asyncio.Future()


asyncio.run(main())
