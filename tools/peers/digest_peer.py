#!/usr/bin/python3
"""HTTP Digest responses (RFC 2617) with hashlib, for the authentication tests.

Each input line, tab-separated: user realm password nonce cnonce nc qop
algorithm method uri body_hex ("-" for an empty qop, algorithm or body).
Each output line: the expected response digest.
"""
import hashlib
import sys


def md5(text):
    return hashlib.md5(text if isinstance(text, bytes) else text.encode()).hexdigest()


for line in sys.stdin:
    f = [("" if x == "-" else x) for x in line.rstrip("\n").split("\t")]
    user, realm, password, nonce, cnonce, nc, qop, algorithm, method, uri, body = f
    ha1 = md5("%s:%s:%s" % (user, realm, password))
    if algorithm.lower() == "md5-sess":
        ha1 = md5("%s:%s:%s" % (ha1, nonce, cnonce))
    a2 = "%s:%s" % (method, uri)
    if qop == "auth-int":
        a2 += ":" + md5(bytes.fromhex(body))
    ha2 = md5(a2)
    if qop:
        print(md5("%s:%s:%s:%s:%s:%s" % (ha1, nonce, nc, cnonce, qop, ha2)))
    else:
        print(md5("%s:%s:%s" % (ha1, nonce, ha2)))
