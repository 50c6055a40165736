#!/usr/bin/env python3
"""Writes tests/core/data/macro_numbers.tsv: number macros and the values
Python computes for them (struct.pack for the byte orders, exact integers
wrapped to 64 bits for sums, differences and remainders).

Each line: macro text, TAB, expected expansion.
Run from the repository root: python3 tools/gen_macro_fixtures.py
"""
import os
import random
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "core", "data")
rng = random.Random(1216)
EDGES = [0, 1, -1, 2, 255, 256, 65535, -65536, 2**31 - 1, -2**31, 2**31, 2**32 - 1, 2**32,
         2**63 - 1, -2**63, 1234567890123, -987654321]


def wrap64(n):
    n &= 2**64 - 1
    return n - 2**64 if n >= 2**63 else n


def c_mod(a, b):
    # The remainder carries the sign of a, as in C.
    r = abs(a) % abs(b)
    return -r if a < 0 else r


def numbers():
    out = list(EDGES)
    for _ in range(60):
        bits = rng.choice([8, 16, 31, 32, 48, 63])
        out.append(rng.randint(-2**bits, 2**bits - 1))
    return out


def main():
    os.makedirs(OUT, exist_ok=True)
    rows = []
    values = numbers()
    for n in values:
        rows.append(("{Int64ToHex:%d}" % n, struct.pack("<q", n).hex().upper()))
        rows.append(("{Int32ToHex:%d}" % n, struct.pack("<I", n & 0xFFFFFFFF).hex().upper()))
        if n >= 0:
            rows.append(("{UInt64ToHex:%d}" % n, struct.pack("<Q", n).hex().upper()))
            rows.append(("{UInt32ToHex:%d}" % n, struct.pack("<I", n & 0xFFFFFFFF).hex().upper()))
    for _ in range(120):
        a, b = rng.choice(values), rng.choice(values)
        rows.append(("{Add:%d,%d}" % (a, b), str(wrap64(a + b))))
        rows.append(("{Subtract:%d,%d}" % (a, b), str(wrap64(a - b))))
        if b != 0 and not (a == -2**63 and b == -1):
            rows.append(("{Mod:%d,%d}" % (a, b), str(c_mod(a, b))))
        for op in (">", "<", ">=", "<=", "=", "=="):
            holds = {">": a > b, "<": a < b, ">=": a >= b, "<=": a <= b, "=": a == b,
                     "==": a == b}[op]
            rows.append(("{Int64Compare:%d,%s,%d}" % (a, op, b), "1" if holds else "0"))
            if a >= 0 and b >= 0:
                rows.append(("{UInt64Compare:%d,%s,%d}" % (a, op, b), "1" if holds else "0"))
    with open(os.path.join(OUT, "macro_numbers.tsv"), "w") as f:
        for macro, value in rows:
            f.write("%s\t%s\n" % (macro, value))


if __name__ == "__main__":
    main()
