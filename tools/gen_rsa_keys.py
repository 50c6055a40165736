#!/usr/bin/env python3
"""Writes RSA test keys: primes from a seeded generator, the key built and
serialised by python3-cryptography.

For each size: <dir>/rsa<bits>.pem (PKCS #8 private key for openssl) and
one line in <dir>/rsa_keys.txt: "bits n e d" in hex.
Usage: gen_rsa_keys.py OUTPUT_DIR
"""
import random
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

SIZES = (512, 1024, 2048, 472)  # 472 bits: a 59-byte modulus, the smallest pre-master key


def is_probable_prime(n, rng):
    if n < 4:
        return n in (2, 3)
    for p in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):
        if n % p == 0:
            return n == p
    d, s = n - 1, 0
    while d % 2 == 0:
        d //= 2
        s += 1
    for _ in range(40):
        x = pow(rng.randrange(2, n - 1), d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = pow(x, 2, n)
            if x == n - 1:
                break
        else:
            return False
    return True


def prime(bits, e, rng):
    while True:
        p = rng.getrandbits(bits) | (3 << (bits - 2)) | 1
        if p % e != 1 and is_probable_prime(p, rng):
            return p


def main():
    out = sys.argv[1]
    rng = random.Random(8017)
    e = 65537
    lines = []
    for bits in SIZES:
        while True:
            p, q = prime(bits // 2, e, rng), prime(bits - bits // 2, e, rng)
            n = p * q
            if n.bit_length() == bits and p != q:
                break
        d = pow(e, -1, (p - 1) * (q - 1))
        numbers = rsa.RSAPrivateNumbers(
            p, q, d, d % (p - 1), d % (q - 1), pow(q, -1, p), rsa.RSAPublicNumbers(e, n))
        key = numbers.private_key()
        with open("%s/rsa%d.pem" % (out, bits), "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM,
                                      serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
        lines.append("%d %x %x %x" % (bits, n, e, d))
    with open("%s/rsa_keys.txt" % out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
