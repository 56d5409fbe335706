#!/usr/bin/env python3
"""Known answers of the perfect-hash group's seeded string hash, computed apart from the C++
code, straight from the written description of the hash. Prints the table that
serial_test.cpp holds; run it again to check a change of the table."""

M = (1 << 64) - 1
m1, m2, m3, m4 = 0xEA38EC9079F01541, 0x2723A30D96DA1399, 0x83CF8EADF876D2D7, 0xDBCFC27B643DF693


def rotl31(x):
    return ((x << 31) | (x >> 33)) & M


def w64(b, i):
    return int.from_bytes(b[i:i + 8], "little")


def w32(b, i):
    return int.from_bytes(b[i:i + 4], "little")


def strhash(b, seed):
    h = (seed + len(b)) & M
    rest = b
    if len(b) > 32:
        l1, l2, l3, l4 = h, seed, seed, seed
        while len(rest) >= 32:
            l1 = rotl31(((l1 ^ w64(rest, 0)) * m1) & M) * m2 & M
            l2 = rotl31(((l2 ^ w64(rest, 8)) * m2) & M) * m3 & M
            l3 = rotl31(((l3 ^ w64(rest, 16)) * m3) & M) * m4 & M
            l4 = rotl31(((l4 ^ w64(rest, 24)) * m4) & M) * m1 & M
            rest = rest[32:]
        h = l1 ^ l2 ^ l3 ^ l4
    s = len(rest)

    def mix(h, w):
        return rotl31(((h ^ w) * m1) & M) * m2 & M

    if s == 0:
        pass
    elif s < 4:
        h ^= rest[0] ^ (rest[s // 2] << 8) ^ (rest[s - 1] << 16)
        h = rotl31((h * m1) & M) * m2 & M
    elif s <= 8:
        h ^= w32(rest, 0) ^ (w32(rest, s - 4) << 32)
        h = rotl31((h * m1) & M) * m2 & M
    elif s <= 16:
        h = mix(h, w64(rest, 0))
        h = mix(h, w64(rest, s - 8))
    else:
        for i in (0, 8, s - 16, s - 8):
            h = mix(h, w64(rest, i))
    h ^= h >> 29
    h = (h * m3) & M
    h ^= h >> 32
    return h


# One text per length class of the hash: 0, below 4, 4 to 8, 9 to 16, 17 to 32, above 32
# (one and two rounds of the wide lanes, with and without a tail).
TEXTS = ["", "a", "abc", "abcd", "example", "google.com", "0123456789abcdef", "0123456789abcdefg",
         "0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdefX",
         "a-very-long-domain-name-for-the-wide-lanes.example.com", "x" * 64]
SEEDS = [0, 7, 0xFFFFFFFF]

for t in TEXTS:
    for seed in SEEDS:
        print('      {"%s", %du, 0x%016xull},' % (t, seed, strhash(t.encode(), seed)))
