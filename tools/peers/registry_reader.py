#!/usr/bin/env python3
"""Reads a registry hive folder of the host's store and prints every key
that has a value file, depth first in listing order, as

    [Key\\Path]            the keys' own spellings joined by '\\'
    name = type:value      strings as text, DWORD/QWORD as unsigned
                           numbers, anything else as hex

A value file failing its checks ends the run with status 1.

usage: registry_reader.py HIVE_FOLDER
"""
import os
import struct
import sys
import zlib

MAGIC = b"ORBREG01"
STRING_TYPES = (1, 2, 7)
MAX_NAME = 16383
MAX_DATA = 1048576


class Damaged(Exception):
    pass


def parse_values(data):
    """(spelling, [(name, type, bytes)]) of a whole .values file."""
    if len(data) < len(MAGIC) + 12 or data[:8] != MAGIC:
        raise Damaged("bad header")
    body, (crc,) = data[:-4], struct.unpack("<I", data[-4:])
    if zlib.crc32(body) != crc:
        raise Damaged("bad checksum")
    offset = 8

    def take(count):
        nonlocal offset
        if offset + count > len(body):
            raise Damaged("truncated")
        piece = body[offset:offset + count]
        offset += count
        return piece

    def u32():
        return struct.unpack("<I", take(4))[0]

    spelling = take(u32()).decode("utf-8", "replace")
    values = []
    for _ in range(u32()):
        name_length = u32()
        if name_length > MAX_NAME:
            raise Damaged("name too long")
        name = take(name_length).decode("utf-8", "replace")
        kind = u32()
        length = u32()
        if length > MAX_DATA:
            raise Damaged("data too long")
        values.append((name, kind, take(length)))
    if offset != len(body):
        raise Damaged("trailing bytes")
    return spelling, values


def show(kind, data):
    if kind in STRING_TYPES:
        text = data.decode("utf-16-le", "replace")
        return text.split("\0", 1)[0]
    if kind == 4 and len(data) == 4:
        return str(struct.unpack("<I", data)[0])
    if kind == 11 and len(data) == 8:
        return str(struct.unpack("<Q", data)[0])
    return data.hex()


def listing_key(name):
    # The host's listing order: ASCII case ignored first, then bytewise.
    raw = os.fsencode(name)
    return (raw.lower(), raw)


def decode_folder(name):
    out = bytearray()
    raw = os.fsencode(name)
    i = 0
    while i < len(raw):
        if raw[i:i + 1] == b"%" and i + 3 <= len(raw):
            try:
                out.append(int(raw[i + 1:i + 3], 16))
                i += 3
                continue
            except ValueError:
                pass
        out.append(raw[i])
        i += 1
    return out.decode("utf-8", "replace")


def walk(folder, path, out):
    values_file = os.path.join(folder, ".values")
    if os.path.isfile(values_file) and not os.path.islink(values_file):
        with open(values_file, "rb") as handle:
            spelling, values = parse_values(handle.read())
        out.append("[%s]" % path)
        for name, kind, data in values:
            out.append("%s = %d:%s" % (name, kind, show(kind, data)))
    children = [entry for entry in os.listdir(folder)
                if not entry.startswith(".")
                and os.path.isdir(os.path.join(folder, entry))
                and not os.path.islink(os.path.join(folder, entry))]
    for entry in sorted(children, key=listing_key):
        child = os.path.join(folder, entry)
        name = decode_folder(entry)
        child_values = os.path.join(child, ".values")
        if os.path.isfile(child_values):
            with open(child_values, "rb") as handle:
                spelling, _ = parse_values(handle.read())
            if spelling:
                name = spelling
        walk(child, name if not path else path + "\\" + name, out)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    lines = []
    try:
        walk(argv[1], "", lines)
    except Damaged as error:
        sys.stderr.write("damaged value file: %s\n" % error)
        return 1
    sys.stdout.write("".join(line + "\n" for line in lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
