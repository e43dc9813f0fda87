# A real websocket client (python3-websockets) against the agent's
# "/proxy-tcp" handler. Usage: proxy_tcp_client.py URL SIZE
#
# Without an Origin the upgrade must be refused with 403. With one, the
# first message is "OK\n"; SIZE bytes of text sent in binary messages come
# back (the target echoes them) in text messages, and once the target hangs
# up the agent closes with status 1000. Prints what it saw and "RESULT OK"
# when all of it held.
import asyncio
import sys

import websockets


async def main(url, size):
    try:
        async with websockets.connect(url, compression=None):
            print("UPGRADE WITHOUT ORIGIN ACCEPTED", flush=True)
            return 1
    except websockets.exceptions.InvalidStatusCode as e:
        print("WITHOUT ORIGIN status=%d" % e.status_code, flush=True)
        if e.status_code != 403:
            return 1

    data = bytes((0x20 + i * 7 % 95) for i in range(size))
    async with websockets.connect(url, origin="http://blah/", compression=None, max_size=None) as ws:
        first = await ws.recv()
        print("FIRST %r" % first, flush=True)
        if first != "OK\n":
            return 1
        async def send():
            for at in range(0, size, 50000):
                await ws.send(data[at:at + 50000])

        got = []
        counts = {"have": 0, "messages": 0, "binary": 0}

        async def receive():
            while counts["have"] < size:
                m = await ws.recv()
                if not isinstance(m, str):
                    counts["binary"] += 1
                    m = m.decode("latin-1")
                got.append(m)
                counts["have"] += len(m)
                counts["messages"] += 1

        # Both at once: the echo only keeps going while someone reads.
        await asyncio.gather(send(), receive())
        have, messages = counts["have"], counts["messages"]
        if counts["binary"]:
            print("BINARY MESSAGES FROM AGENT: %d" % counts["binary"], flush=True)
            return 1
        echoed = "".join(got).encode("ascii")
        print("ECHOED %d bytes in %d messages, same=%s" % (have, messages, echoed == data), flush=True)
        if echoed != data:
            return 1
        try:
            m = await ws.recv()
            print("UNEXPECTED MESSAGE %r" % m[:100], flush=True)
            return 1
        except websockets.exceptions.ConnectionClosed:
            pass
        print("CLOSE code=%s" % ws.close_code, flush=True)
        if ws.close_code != 1000:
            return 1
    print("RESULT OK", flush=True)
    return 0


sys.exit(asyncio.run(main(sys.argv[1], int(sys.argv[2]))))
