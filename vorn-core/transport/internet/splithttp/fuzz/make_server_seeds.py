#!/usr/bin/env python3
"""Writes the seed inputs of the splithttp_server fuzz target into corpus/: valid requests
as the target's step scripts (see the comment at the top of server_fuzz.cpp)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
PAD = b"https://x.test/?x_padding=" + b"X" * 200


def write(name, data):
    d = os.path.join(HERE, "corpus", "splithttp_server")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(bytes(data))


def sends(data):
    out = bytearray()
    for i in range(0, len(data), 255):
        piece = data[i:i + 255]
        out += bytes([0, len(piece)]) + piece
    return out


def frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


def hpack_int(value, prefix_bits, first=0):
    top = (1 << prefix_bits) - 1
    if value < top:
        return bytes([first | value])
    out = bytearray([first | top])
    value -= top
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def literal(index, value):
    """A header field without indexing, its name from the static table."""
    return hpack_int(index, 4) + hpack_int(len(value), 7) + value


READ, CLOSE, PASS = bytes([6, 0, 8]), bytes([7, 0]), bytes([3, 1])

# HTTP/1.1: a stream-one upload (chunked), then a packet-up post and its download.
write("h1_stream_one", bytes([0]) + sends(b"POST / HTTP/1.1\r\nHost: x.test\r\nReferer: " + PAD +
                                          b"\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n") +
      READ + READ + PASS + CLOSE)
write("h1_packet_up", bytes([0]) + sends(b"POST /s1/0 HTTP/1.1\r\nHost: x.test\r\nReferer: " + PAD +
                                         b"\r\nContent-Length: 5\r\n\r\nhello"
                                         b"GET /s1 HTTP/1.1\r\nHost: x.test\r\nReferer: " + PAD + b"\r\n\r\n") +
      READ + PASS + bytes([4]))

# HTTP/2 (after the preface): the client's SETTINGS, a packet-up post on stream 1 and the
# download on stream 3.
H2_SETTINGS = frame(4, 0, 0, struct.pack(">HI", 4, 65535)) + frame(4, 1, 0)
post = b"\x83\x87" + literal(4, b"/s1/0") + literal(1, b"x.test") + literal(51, PAD)
get = b"\x82\x87" + literal(4, b"/s1") + literal(1, b"x.test") + literal(51, PAD)
write("h2_packet_up", bytes([1]) + sends(H2_SETTINGS + frame(1, 4, 1, post) + frame(0, 1, 1, b"hello") +
                                         frame(1, 5, 3, get)) + READ + PASS + bytes([5]))
