#!/usr/bin/env python3
"""Stamps a text into the certificate table of a PE file: "ORBDATASTORE",
the UTF-8 text and a NUL are added after the signature blob of the first
entry (padded to 8 bytes), and the entry's length and the security
directory's size grow to cover them. The table is outside the signed image
bytes, so the signature stays valid.

usage: stamp_datastore.py IN OUT TEXT"""
import struct
import sys


def security_entry(data):
    """Where the security directory entry is, and the certificate table's
    offset and size from it."""
    lfanew = struct.unpack_from("<I", data, 60)[0]
    magic = struct.unpack_from("<H", data, lfanew + 24)[0]
    entry = lfanew + (168 if magic == 0x20B else 152)
    offset, size = struct.unpack_from("<II", data, entry)
    return entry, offset, size


def rewrite_file(usage, transform):
    """IN OUT ARG from the command line: OUT gets transform(IN's bytes, ARG)."""
    if len(sys.argv) != 4:
        raise SystemExit(usage)
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    with open(sys.argv[2], "wb") as f:
        f.write(transform(data, sys.argv[3]))


def stamp(data, text):
    data = bytearray(data)
    entry, offset, size = security_entry(data)
    if offset == 0 or offset + size != len(data):
        raise SystemExit("no certificate table at the end of the file")
    extra = b"ORBDATASTORE" + text.encode("utf-8") + b"\0"
    extra += b"\0" * (-len(extra) % 8)
    length = struct.unpack_from("<I", data, offset)[0]
    if length != size:
        raise SystemExit("the table holds more than one entry")
    data += extra
    struct.pack_into("<I", data, offset, length + len(extra))
    struct.pack_into("<I", data, entry + 4, size + len(extra))
    return bytes(data)


def main():
    rewrite_file(__doc__, stamp)


if __name__ == "__main__":
    main()
