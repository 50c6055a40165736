#!/usr/bin/env python3
"""Writes tests/core/data/hashtbl_hashes.txt: for each key (hex of its bytes),
its 32-bit FNV-1a, the text hash (FNV-1a then the mix with arithmetic right
shifts), the case-blind text hash (ASCII lowered, logical shifts) and the
32-bit integer mix of a number. Written from the published algorithm
descriptions, independently of the C++ code."""
import os
import random

M = 0xFFFFFFFF


def fnv1a(data):
    h = 0x811C9DC5
    for b in data:
        h = ((h ^ b) * 16777619) & M
    return h


def sar(h, n):  # arithmetic right shift of a 32-bit value
    s = h - (1 << 32) if h & 0x80000000 else h
    return (s >> n) & M


def mix(h, shift):
    h = (h * 8193) & M
    h ^= shift(h, 7)
    h = (h * 9) & M
    h ^= shift(h, 17)
    h = (h * 33) & M
    return h


def text_hash(data):
    return mix(fnv1a(data), sar)


def text_hash_nocase(data):
    lowered = bytes(b + 32 if 65 <= b <= 90 else b for b in data)
    return mix(fnv1a(lowered), lambda h, n: h >> n)


def integer_mix(h):
    h = (h + (~(h << 15) & M)) & M
    h ^= h >> 10
    h = (h * 9) & M
    h ^= h >> 6
    h = (h + (~(h << 11) & M)) & M
    h ^= h >> 16
    return h


def main():
    rng = random.Random(20261216)
    keys = [b"", b"a", b"A", b"foobar", b"FooBar", b"Config", b"host.developer.log",
            b"0123456789abcdef0123456789abcdef", b"\x7f\x80\xff", b"Z" * 319]
    for _ in range(200):
        n = rng.randint(1, 40)
        keys.append(bytes(rng.randint(1, 255) for _ in range(n)))
    numbers = [0, 1, 4, 72, 200, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF]
    numbers += [rng.randint(0, M) for _ in range(100)]
    here = os.path.dirname(os.path.abspath(__file__))
    out = os.path.join(here, "..", "tests", "core", "data", "hashtbl_hashes.txt")
    with open(out, "w") as f:
        f.write("# key-hex fnv1a text-hash nocase-hash\n")
        for k in keys:
            f.write("k %s %08x %08x %08x\n" % (k.hex() or "-", fnv1a(k), text_hash(k),
                                               text_hash_nocase(k)))
        f.write("# number integer-mix\n")
        for n in numbers:
            f.write("n %08x %08x\n" % (n, integer_mix(n)))


if __name__ == "__main__":
    main()
