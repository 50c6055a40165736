#!/usr/bin/python3
"""Peer for the UTF-8 decoder tests: each input line is hex bytes; each output
line is the hex of Python's UTF-16LE text for them, decoded with U+FFFD for
every maximal ill-formed subpart ('replace')."""
import sys
for line in sys.stdin:
    data = bytes.fromhex(line.strip())
    sys.stdout.write(data.decode("utf-8", "replace").encode("utf-16-le").hex() + "\n")
