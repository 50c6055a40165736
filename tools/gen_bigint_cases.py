#!/usr/bin/env python3
"""Writes big-integer test cases computed with python's own integers.

One case per line, numbers in hex with a leading '-' when negative:
  add A B R | sub A B R | mul A B R | mod A M R | modexp B E M R |
  shl A N R | shr1 A R | cmp A B S   (S: sign of |A| - |B|)
Fixed seed, so the file is the same on every run.
Usage: gen_bigint_cases.py OUTPUT [COUNT] [SEED]
"""
import random
import sys


def hx(v):
    return ("-" if v < 0 else "") + format(abs(v), "x")


def main():
    out = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 20261216)

    def number(max_bits=4096, signed=True):
        kind = rng.random()
        bits = rng.randint(0, max_bits)
        if kind < 0.05:
            v = 0
        elif kind < 0.15:
            v = (1 << bits) - 1  # all ones: carries through every word
        elif kind < 0.25:
            v = 1 << bits
        else:
            v = rng.getrandbits(bits) if bits else 0
        if signed and rng.random() < 0.5:
            v = -v
        return v

    lines = []
    for _ in range(count):
        a, b = number(), number()
        lines.append("add %s %s %s" % (hx(a), hx(b), hx(a + b)))
        a, b = number(), number()
        if rng.random() < 0.2:
            b = -a if rng.random() < 0.5 else a  # equal magnitudes
        lines.append("sub %s %s %s" % (hx(a), hx(b), hx(a - b)))
        a, b = number(2048), number(2048)
        lines.append("mul %s %s %s" % (hx(a), hx(b), hx(a * b)))
        a, m = number(signed=True), abs(number(signed=False)) or 1
        lines.append("mod %s %s %s" % (hx(a), hx(m), hx(a % m)))
        n = rng.choice([0, 1, 31, 32, 33, 63, 64, 65, rng.randint(0, 300)])
        a = number()
        lines.append("shl %s %d %s" % (hx(a), n, hx(a * (1 << n))))
        a = number()
        lines.append("shr1 %s %s" % (hx(a), hx(-(abs(a) >> 1) if a < 0 else a >> 1)))
        a, b = number(), number()
        if rng.random() < 0.2:
            b = a
        lines.append("cmp %s %s %d" % (hx(a), hx(b), (abs(a) > abs(b)) - (abs(a) < abs(b))))
    # Modular exponentiation: moduli up to 4096 bits, odd and even; most
    # exponents short (as public keys), some as long as the modulus.
    for i in range(count):
        mbits = rng.randint(1, 4096 if i % 10 == 0 else 2048)
        m = rng.getrandbits(mbits) | 1 << (mbits - 1)
        if rng.random() < 0.7:
            m |= 1
        base = rng.getrandbits(rng.randint(0, mbits + 64))  # may exceed m
        if i % 50 == 0:
            e = rng.getrandbits(min(mbits, 1024))
        elif i % 7 == 0:
            e = rng.choice([0, 1, 2, 3, 65537])
        else:
            e = rng.getrandbits(rng.randint(1, 64))
        r = pow(base, e, m) if e else 1
        lines.append("modexp %s %s %s %s" % (hx(base), hx(e), hx(m), hx(r)))
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
