#!/usr/bin/env python3
"""Writes a minimal 64-bit little-endian ELF file that holds only a section
header table, its name table and a ".version.json" section: the seed of the
version-section fuzz target and a fixture for readers of that section."""
import json
import struct
import sys


def build(values):
    payload = json.dumps(values, separators=(",", ":")).encode()
    names = b"\0.shstrtab\0.version.json\0"
    ehsize, shentsize = 64, 64
    names_off = ehsize
    payload_off = names_off + len(names)
    shoff = (payload_off + len(payload) + 7) & ~7
    header = b"\x7fELF" + bytes([2, 1, 1, 0]) + bytes(8)
    header += struct.pack("<HHIQQQIHHHHHH", 2, 62, 1, 0, 0, shoff, 0, ehsize, 0, 0,
                          shentsize, 3, 1)

    def section(name, kind, offset, size):
        return struct.pack("<IIQQQQIIQQ", name, kind, 0, 0, offset, size, 0, 0, 1, 0)

    table = bytes(64)
    table += section(1, 3, names_off, len(names))          # .shstrtab
    table += section(11, 1, payload_off, len(payload))     # .version.json
    body = header + names + payload
    body += bytes(shoff - len(body))
    return body + table


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "fuzz/corpus/versionsection/minimal.elf"
    data = build({"FileVersion": "1.2.3.4", "ProductVersion": "1.2", "CompanyName": "Orbit Labs",
                  "ProductName": "Orbit Host", "LegalCopyright": "(c) \"Orbit\" \\u0041"})
    with open(out, "wb") as f:
        f.write(data)
