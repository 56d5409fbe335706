#!/usr/bin/python3
"""An independent WebSocket peer for the transport's tests.

  ws_peer.py server PORT
      Serves ws://127.0.0.1:PORT/ws (any other path: 404). Each connection first gets the text
      "early:N\\n" (N: the bytes the client sent as a sub-protocol in URL-safe base64, which
      follow the line), then every binary message is echoed.
  ws_peer.py client PORT
      Opens ws://127.0.0.1:PORT/ws offering early data as its sub-protocol, expects the server
      to choose it and to give the early data back first, then echoes 1 MiB; opens /wrong and
      expects a 404. Prints "ok" and exits 0 when all held.
"""
import asyncio
import base64
import http
import os
import sys

import websockets


def decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


async def serve(port):
    async def handler(ws, path=None):
        early = decode(ws.subprotocol) if ws.subprotocol else b""
        await ws.send(b"early:%d\n" % len(early) + early)
        async for msg in ws:
            await ws.send(msg)

    def check_path(path, headers):
        if path != "/ws":
            return http.HTTPStatus.NOT_FOUND, [], b""
        return None

    # The choice is asked for only when the server lists sub-protocols of its own.
    def choose(client, server):
        return client[0] if client else None

    async with websockets.serve(handler, "127.0.0.1", port, process_request=check_path,
                                subprotocols=["unused"], select_subprotocol=choose, max_size=None):
        await asyncio.Future()


async def client(port):
    early = b"early bytes \xff\xfe"
    proto = base64.urlsafe_b64encode(early).decode().rstrip("=")
    async with websockets.connect("ws://127.0.0.1:%d/ws" % port, subprotocols=[proto],
                                  max_size=None) as ws:
        if ws.subprotocol != proto:
            print("sub-protocol not chosen: %r" % ws.subprotocol)
            return 1
        got = b""
        while len(got) < len(early):
            got += await ws.recv()
        if got != early:
            print("early data came back as %r" % got)
            return 1
        data = os.urandom(1 << 20)
        for i in range(0, len(data), 16384):
            await ws.send(data[i:i + 16384])
        back = got[len(early):]
        while len(back) < len(data):
            back += await ws.recv()
        if back != data:
            print("echo differs")
            return 1
    try:
        async with websockets.connect("ws://127.0.0.1:%d/wrong" % port):
            print("/wrong was upgraded")
            return 1
    except websockets.exceptions.InvalidStatusCode as e:
        if e.status_code != 404:
            print("/wrong answered %d" % e.status_code)
            return 1
    print("ok")
    return 0


if __name__ == "__main__":
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "server":
        asyncio.run(serve(port))
    else:
        sys.exit(asyncio.run(client(port)))
