#!/usr/bin/env python3
"""Writes the seed inputs of the HTTP/3 fuzz target into corpus/: valid exchanges as the
target's step scripts (see the comment at the top of h3_fuzz.cpp)."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
FIN = 8


def write(name, data):
    d = os.path.join(HERE, "corpus", "http3_engine")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(bytes(data))


def frame(ftype, payload):
    assert len(payload) < 64
    return bytes([ftype, len(payload)]) + payload


def step(op, payload):
    assert len(payload) < 256
    return bytes([op, len(payload)]) + payload


def more(op, index, payload):
    """A step that writes to an existing stream: its index, then the bytes."""
    return bytes([op, index]) + step(0, payload)[1:]


# The peer's control stream (SETTINGS: QPACK table capacity 0, blocked streams 0) and its
# QPACK encoder and decoder streams.
CONTROL = step(0, b"\x00" + frame(0x04, b"\x01\x00\x07\x00")) + step(0, b"\x02") + step(0, b"\x03")
# Field sections: the required insert count and base, then static-table lines.
STATUS_200 = b"\x00\x00\xd9"
STATUS_103 = b"\x00\x00\xd8"  # :status 103, static index 24
GET = b"\x00\x00\xd1\xd7\xc1\x50\x07h3.test"
POST = b"\x00\x00\xd4\xd7\xc1\x50\x07h3.test"

# Our client: a GET answered 200 with a body; a POST answered 103 then 200.
write("client_get", bytes([0]) + bytes([4, 10]) + CONTROL +
      step(2 | FIN, frame(0x01, STATUS_200) + frame(0x00, b"hello")) + bytes([6, 1]))
write("client_post_interim", bytes([0]) + bytes([4 | FIN, 20]) + CONTROL + bytes([6, 0]) +
      step(2, frame(0x01, STATUS_103) + frame(0x01, STATUS_200)) + more(3 | FIN, 0, frame(0x00, b"abc")) +
      bytes([6, 2]))
# Our server: a GET, and a POST whose body comes in two DATA frames.
write("server_get", bytes([1]) + CONTROL + step(2 | FIN, frame(0x01, GET)) + bytes([6, 1]))
write("server_post", bytes([1]) + CONTROL + step(2, frame(0x01, POST) + frame(0x00, b"part one")) +
      more(3 | FIN, 0, frame(0x00, b"part two")) + bytes([6, 1]))
