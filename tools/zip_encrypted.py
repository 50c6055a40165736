#!/usr/bin/env python3
"""Writes zip archives whose entries use traditional zip encryption, as the
host's zip reader expects them: each entry is encrypted with the archive's
password, or carries a private extra field 0x8810 whose data the reader
turns into that entry's own password (derive_password, the same transform
as host/archive/zipcrypt.cpp).

  zip_encrypted.py write OUT.zip SPEC.json   the archive SPEC describes
  zip_encrypted.py derive FIELD              the password FIELD gives

SPEC: {"password": "...", "entries": [{"name": "a.txt", "text": "..." or
"hex": "...", "method": 0 | 8, "field": "..." (optional), "encrypt": true,
"directory": false, "descriptor": false, "declared": N (a size to claim
instead of the true one)}]}. Python's zipfile reads the
result with pwd= the archive password or the entry's derived one.
"""
import json
import os
import struct
import sys
import zlib

FIELD_ID = 0x8810
FIELD_SIZE = 120
PASSWORD_MAX = 119
DOS_TIME = (7 << 11) | (8 << 5) | (10 // 2)
DOS_DATE = ((2024 - 1980) << 9) | (5 << 5) | 6


def derive_password(field):
    """The transform of zipcrypt.cpp: position term 7i+3, key byte at
    (31i+17) % 120 of the field as it is being rewritten, high bits cleared
    from bit 7 down while above '~', 0x20/0x40/0x60 set (value % 3) and 1
    added while below '!'."""
    buf = bytearray(field[:FIELD_SIZE].ljust(FIELD_SIZE, b"\0"))
    i = 0
    while i < PASSWORD_MAX and buf[i] != 0:
        key = buf[(31 * i + 17) % FIELD_SIZE]
        value = ((buf[i] ^ key) + 7 * i + 3) & 0xFF
        bit = 7
        while bit >= 0 and value > 0x7E:
            value &= ~(1 << bit)
            bit -= 1
        if value < 0x21:
            value = (value | (0x20, 0x40, 0x60)[value % 3]) + 1
        buf[i] = value
        i += 1
    return bytes(buf[:i])


class Cipher:
    def __init__(self, password):
        self.keys = [0x12345678, 0x23456789, 0x34567890]
        for c in password:
            self.update(c)

    @staticmethod
    def crc(value, byte):
        return zlib.crc32(bytes([byte]), value ^ 0xFFFFFFFF) ^ 0xFFFFFFFF

    def update(self, byte):
        k = self.keys
        k[0] = self.crc(k[0], byte)
        k[1] = ((k[1] + (k[0] & 0xFF)) * 134775813 + 1) & 0xFFFFFFFF
        k[2] = self.crc(k[2], k[1] >> 24)

    def encrypt(self, data):
        out = bytearray()
        for p in data:
            t = (self.keys[2] | 2) & 0xFFFF
            out.append(p ^ (((t * (t ^ 1)) >> 8) & 0xFF))
            self.update(p)
        return bytes(out)


def entry_bytes(entry):
    if "hex" in entry:
        return bytes.fromhex(entry["hex"])
    return entry.get("text", "").encode()


def write(path, spec):
    password = spec.get("password", "").encode()
    local = bytearray()
    central = bytearray()
    for entry in spec["entries"]:
        name = entry["name"].encode("utf-8", "surrogateescape")
        directory = entry.get("directory", False)
        data = b"" if directory else entry_bytes(entry)
        method = 0 if directory else entry.get("method", 8)
        encrypt = entry.get("encrypt", not directory)
        descriptor = entry.get("descriptor", False)
        extra = b""
        key = password
        if "field" in entry:
            field = entry["field"].encode()
            extra = struct.pack("<HH", FIELD_ID, len(field)) + field
            key = derive_password(field)
        crc = zlib.crc32(data)
        if method == 8:
            packer = zlib.compressobj(9, zlib.DEFLATED, -15)
            body = packer.compress(data) + packer.flush()
        else:
            body = data
        flag = 0x800 if any(b > 0x7F for b in name) else 0
        if encrypt:
            flag |= 1
            check = (DOS_TIME >> 8) if descriptor else (crc >> 24)
            header = os.urandom(11) + bytes([check & 0xFF])
            body = Cipher(key).encrypt(header + body)
        if descriptor:
            flag |= 8
        offset = len(local)
        size = entry.get("declared", len(data))
        shown = (0, 0, 0) if descriptor else (crc, len(body), size)
        local += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flag, method, DOS_TIME, DOS_DATE,
                             *shown, len(name), len(extra)) + name + extra + body
        if descriptor:
            local += struct.pack("<IIII", 0x08074B50, crc, len(body), size)
        attributes = ((0o40755 << 16) | 0x10) if directory else (0o100644 << 16)
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 20, 20, flag,
                               method, DOS_TIME, DOS_DATE, crc, len(body), size, len(name),
                               len(extra), 0, 0, 0, attributes, offset) + name + extra
    count = len(spec["entries"])
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(central), len(local), 0)
    with open(path, "wb") as f:
        f.write(bytes(local + central + end))


def main(argv):
    if len(argv) == 4 and argv[1] == "write":
        with open(argv[3]) as f:
            write(argv[2], json.load(f))
        return 0
    if len(argv) == 3 and argv[1] == "derive":
        sys.stdout.write(derive_password(argv[2].encode()).decode())
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
