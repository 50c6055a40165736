#!/usr/bin/env python3
"""Writes small Mach-O files for the Mach-O reader's tests and fuzz seeds:
a thin image (32- or 64-bit, either byte order) with LC_UUID and
LC_CODE_SIGNATURE load commands whose data is a code-signature super blob
holding a code directory and the CMS blob given, or a fat file of such
images. Prints the CMS blob's offset and size in the file.

usage: make_macho.py OUT KIND [CMS.der]
KIND: thin64, thin32, thin64-big, unsigned, fat (x86-64 after arm64),
      fat-arm64 (one arm64 slice)"""
import struct
import sys

CPU_X86_64 = 0x1000007
CPU_ARM64 = 0x100000C


def superblob(cms):
    directory = struct.pack(">II", 0xFADE0C02, 16) + bytes(8)
    blob = struct.pack(">II", 0xFADE0B01, 8 + len(cms)) + cms
    count = 2
    first = 12 + 8 * count
    second = first + len(directory)
    index = struct.pack(">II", 0, first) + struct.pack(">II", 0x10000, second)
    total = 12 + len(index) + len(directory) + len(blob)
    data = struct.pack(">III", 0xFADE0CC0, total, count) + index + directory + blob
    return data, second + 8, len(cms)


def thin(bits, big, cms, cputype=CPU_X86_64):
    """The image and the CMS blob's (offset, size) inside it (None unsigned)."""
    order = ">" if big else "<"
    header_size = 32 if bits == 64 else 28
    uuid = struct.pack(order + "II", 0x1B, 24) + bytes(range(16))
    commands = [uuid]
    signature = None
    if cms is not None:
        commands.append(None)
    sizeofcmds = sum(24 if c is not None else 16 for c in commands)
    dataoff = (header_size + sizeofcmds + 15) & ~15
    if cms is not None:
        data, cms_at, cms_size = superblob(cms)
        commands[1] = struct.pack(order + "IIII", 0x1D, 16, dataoff, len(data))
        signature = (dataoff + cms_at, cms_size)
    magic = 0xFEEDFACF if bits == 64 else 0xFEEDFACE
    header = struct.pack(order + "IiiIIII", magic, cputype, 3, 2, len(commands), sizeofcmds, 0)
    if bits == 64:
        header += bytes(4)
    body = header + b"".join(commands)
    body += bytes(dataoff - len(body))
    if cms is not None:
        body += data
    return body, signature


def fat(slices):
    """slices: list of (cputype, image); images at 16-byte boundaries."""
    offset = (8 + 20 * len(slices) + 15) & ~15
    table, images, places = b"", b"", []
    for cputype, image in slices:
        table += struct.pack(">iiIII", cputype, 3, offset + len(images), len(image), 4)
        places.append(offset + len(images))
        images += image + bytes(-len(image) % 16)
    head = struct.pack(">II", 0xCAFEBABE, len(slices)) + table
    return head + bytes(offset - len(head)) + images, places


def build(kind, cms):
    if kind == "thin64":
        return thin(64, False, cms)
    if kind == "thin32":
        return thin(32, False, cms, 7)
    if kind == "thin64-big":
        return thin(64, True, cms)
    if kind == "unsigned":
        return thin(64, False, None)
    if kind == "fat":
        arm, _ = thin(64, False, b"arm64 slice signature", CPU_ARM64)
        x86, signature = thin(64, False, cms)
        data, places = fat([(CPU_ARM64, arm), (CPU_X86_64, x86)])
        return data, (places[1] + signature[0], signature[1])
    if kind == "fat-arm64":
        arm, signature = thin(64, False, cms, CPU_ARM64)
        data, places = fat([(CPU_ARM64, arm)])
        return data, (places[0] + signature[0], signature[1])
    raise SystemExit(__doc__)


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    cms = b"\x30\x03\x02\x01\x01"
    if len(sys.argv) > 3:
        with open(sys.argv[3], "rb") as f:
            cms = f.read()
    data, signature = build(sys.argv[2], cms)
    with open(sys.argv[1], "wb") as f:
        f.write(data)
    print("%d %d" % signature if signature else "unsigned")


if __name__ == "__main__":
    main()
