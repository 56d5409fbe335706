#!/usr/bin/env python3
"""Writes the seed inputs of the HTTP client fuzz targets into corpus/: valid exchanges as
the targets' step scripts (see the comment at the top of each target)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(bytes(data))


def sends(data, step=0):
    """Steps that make the server send `data`, at most 255 bytes a step."""
    out = bytearray()
    for i in range(0, len(data), 255):
        piece = data[i:i + 255]
        out += bytes([step, len(piece)]) + piece
    return out


# HTTP/1.1: step 2 starts a request (next byte: method and body), 3 takes the response,
# 4 reads (next byte: size / 16).
def h1():
    get, post, head, streamed = 0, 1 | (1 << 2), 2, 1 | (2 << 2) | (2 << 6)
    write("http1_client", "content_length",
          bytes([2, get]) + sends(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello") + bytes([3, 4, 0, 4, 0]) +
          bytes([2, get]) + sends(b"HTTP/1.1 204 No Content\r\n\r\n") + bytes([3, 4, 1]))
    write("http1_client", "chunked",
          bytes([2, post]) + sends(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                   b"5\r\nhello\r\n3;x=y\r\nabc\r\n0\r\nTrailer: 1\r\n\r\n") + bytes([3, 4, 2, 4, 2, 4, 2]))
    write("http1_client", "head_then_close",
          bytes([2, head]) + sends(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n") + bytes([3, 4, 0]) +
          bytes([2, streamed, 3, 3]) + sends(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end") +
          bytes([3, 4, 8, 6, 4, 8, 4, 8]))
    # A 101 whose other protocol speaks only later, then a request that must not reuse it.
    write("http1_client", "switched_protocols",
          bytes([2, get]) + sends(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n") +
          bytes([3, 4, 0]) + sends(b"other protocol") + bytes([2, get, 3]))


def frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


DATA, HEADERS, RST, SETTINGS, PUSH, PING, GOAWAY, WINDOW, CONT = 0, 1, 3, 4, 5, 6, 7, 8, 9
END_STREAM, ACK, END_HEADERS = 1, 1, 4
STATUS_200, STATUS_404 = b"\x88", b"\x8d"
SERVER_SETTINGS = frame(SETTINGS, 0, 0, struct.pack(">HI", 3, 100) + struct.pack(">HI", 4, 65535))
SETTINGS_ACK = frame(SETTINGS, ACK, 0)


# HTTP/2: step 2 starts a request (next byte: method and body), 3 takes a response, 4 reads
# (next bytes: which body, size / 16), 5 closes a body, 6 lets time pass, 7 ends the server.
def h2():
    get, post = 0, 1 | (1 << 3)
    write("http2_client", "get",
          bytes([0, 2, get]) + sends(SERVER_SETTINGS + SETTINGS_ACK) +
          sends(frame(HEADERS, END_HEADERS, 1, STATUS_200 + b"\x40\x01x\x01y") + frame(DATA, 0, 1, b"hello") +
                frame(DATA, END_STREAM, 1, b" world")) + bytes([3, 4, 0, 0, 4, 0, 0, 4, 0, 0]))
    write("http2_client", "two_streams_reset_goaway",
          bytes([0, 2, get, 2, post]) + sends(SERVER_SETTINGS + SETTINGS_ACK) +
          sends(frame(HEADERS, END_HEADERS, 3, STATUS_404) + frame(RST, 0, 1, struct.pack(">I", 8)) +
                frame(DATA, END_STREAM, 3, b"gone") + frame(PING, 0, 0, b"12345678") +
                frame(GOAWAY, 0, 0, struct.pack(">II", 3, 0))) + bytes([3, 3, 4, 0, 1, 4, 0, 1, 2, get]))
    write("http2_client", "continuation_trailers",
          bytes([0, 2, get]) + sends(SERVER_SETTINGS + SETTINGS_ACK) +
          sends(frame(HEADERS, 0, 1, STATUS_200) + frame(CONT, END_HEADERS, 1, b"\x40\x01a\x01b") +
                frame(WINDOW, 0, 0, struct.pack(">I", 1000)) + frame(DATA, 0, 1, b"body") +
                frame(HEADERS, END_HEADERS | END_STREAM, 1, b"\x40\x01t\x01v")) + bytes([3, 4, 0, 4, 4, 0, 4]))
    write("http2_client", "health_ping",
          bytes([1 | (2 << 4), 2, get]) + sends(SERVER_SETTINGS) + bytes([6, 8, 6, 8]) +
          sends(frame(PING, ACK, 0, b"\0" * 8)) + bytes([6, 15, 6, 15, 3, 5, 0]))
    # Step 1: a block that names a 4000-byte table entry again to 6000 bytes (under the
    # limit) on stream 1, and to a whole frame (far past it) on stream 3.
    write("http2_client", "repeated_field",
          bytes([0, 2, get, 2, get]) + sends(SERVER_SETTINGS + SETTINGS_ACK) +
          bytes([1, 0, 250]) + struct.pack(">H", 6000) + bytes([END_STREAM]) +
          bytes([1, 1, 250]) + struct.pack(">H", 16384) + bytes([END_STREAM]) + bytes([3, 3, 4, 0, 0]))


h1()
h2()
