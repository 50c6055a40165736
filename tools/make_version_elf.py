#!/usr/bin/env python3
"""Writes a minimal ELF file that holds only a section header table, its
name table, a decoy section whose name begins like the version section's,
and a ".version.json" section: the seed of the ELF fuzz target and a
fixture for readers of that section, in either class and byte order.

usage: make_version_elf.py [OUT [32|64 [little|big]]]"""
import json
import struct
import sys


def build(values, bits=64, big=False):
    payload = json.dumps(values, separators=(",", ":")).encode()
    names = b"\0.shstrtab\0.version.json.old\0.version.json\0"
    decoy_name = names.index(b".version.json.old")
    version_name = names.index(b".version.json\0")
    order = ">" if big else "<"
    ehsize, shentsize = (64, 64) if bits == 64 else (52, 40)
    names_off = ehsize
    decoy_off = names_off + len(names)
    decoy = b'{"FileVersion":"decoy"}'
    payload_off = decoy_off + len(decoy)
    shoff = (payload_off + len(payload) + 7) & ~7
    ident = b"\x7fELF" + bytes([2 if bits == 64 else 1, 2 if big else 1, 1, 0]) + bytes(8)
    if bits == 64:
        header = ident + struct.pack(order + "HHIQQQIHHHHHH", 2, 62, 1, 0, 0, shoff, 0, ehsize,
                                     0, 0, shentsize, 4, 1)
    else:
        header = ident + struct.pack(order + "HHIIIIIHHHHHH", 2, 3, 1, 0, 0, shoff, 0, ehsize,
                                     0, 0, shentsize, 4, 1)

    def section(name, kind, offset, size):
        if bits == 64:
            return struct.pack(order + "IIQQQQIIQQ", name, kind, 0, 0, offset, size, 0, 0, 1, 0)
        return struct.pack(order + "IIIIIIIIII", name, kind, 0, 0, offset, size, 0, 0, 1, 0)

    table = bytes(shentsize)
    table += section(1, 3, names_off, len(names))                   # .shstrtab
    table += section(decoy_name, 1, decoy_off, len(decoy))          # .version.json.old
    table += section(version_name, 1, payload_off, len(payload))    # .version.json
    body = header + names + decoy + payload
    body += bytes(shoff - len(body))
    return body + table


SAMPLE = {"FileVersion": "1.2.3.4", "ProductVersion": "1.2", "CompanyName": "Orbit Labs",
          "ProductName": "Orbit Host", "LegalCopyright": "(c) \"Orbit\" \\u0041"}

if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "fuzz/corpus/elffile/minimal.elf"
    bits = int(sys.argv[2]) if len(sys.argv) > 2 else 64
    big = len(sys.argv) > 3 and sys.argv[3] == "big"
    with open(out, "wb") as f:
        f.write(build(SAMPLE, bits, big))
