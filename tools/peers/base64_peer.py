#!/usr/bin/python3
"""Peer for the Base64 tests: each input line is one candidate text; each
output line is "ok <hex of the bytes>" or "bad", from
base64.b64decode(validate=True)."""
import base64, binascii, sys
for line in sys.stdin:
    text = line.rstrip("\n")
    try:
        sys.stdout.write("ok " + base64.b64decode(text, validate=True).hex() + "\n")
    except (binascii.Error, ValueError):
        sys.stdout.write("bad\n")
