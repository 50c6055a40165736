#!/usr/bin/env python3
"""Rewrites the Authenticode signature of a signed PE file into the forged
or broken forms the signature tests must refuse. Most forms first change
one byte of the first section (the image digest becomes D') and then try
to make the signature vouch for D':

  swap-digest       D' into the SpcIndirectDataContent, signed attributes kept
  plant-content     eContentType id-data; messageDigest D' planted in the
                    encapsulated ContentInfo
  plant-algorithms  eContentType id-data, no content; messageDigest D'
                    planted in SignedData's digestAlgorithms
  long-digest       the SpcIndirectDataContent digest made 2,048 bytes
  short-digest      that digest cut to its first 20 bytes
  drop-signer       the signer's certificate removed from the set

usage: edit_authenticode.py IN OUT FORM"""
import hashlib
import struct
import sys

OID_DATA = bytes.fromhex("06092a864886f70d010701")
OID_MESSAGEDIGEST = bytes.fromhex("06092a864886f70d010904")
HASH_OIDS = {
    bytes.fromhex("2b0e03021a"): "sha1",
    bytes.fromhex("608648016503040201"): "sha256",
    bytes.fromhex("608648016503040202"): "sha384",
    bytes.fromhex("608648016503040203"): "sha512",
}


class Node:
    """One DER element; constructed ones keep their children."""

    def __init__(self, tag, value=b"", children=None):
        self.tag, self.value, self.children = tag, value, children

    def encode(self):
        body = b"".join(c.encode() for c in self.children) if self.children is not None else self.value
        n = len(body)
        if n < 0x80:
            length = bytes([n])
        else:
            raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
            length = bytes([0x80 | len(raw)]) + raw
        return bytes([self.tag]) + length + body


def parse(data, at=0, end=None):
    end = len(data) if end is None else end
    nodes = []
    while at < end:
        tag, n = data[at], data[at + 1]
        at += 2
        if n & 0x80:
            count = n & 0x7F
            n = int.from_bytes(data[at:at + count], "big")
            at += count
        body = data[at:at + n]
        nodes.append(Node(tag, body, parse(data, at, at + n) if tag & 0x20 else None))
        at += n
    return nodes


def first_element(data):
    """The first element of data; padding after it is left alone."""
    n = data[1]
    end = 2 + n
    if n & 0x80:
        count = n & 0x7F
        end = 2 + count + int.from_bytes(data[2:2 + count], "big")
    return parse(data, 0, end)[0]


def image_digest(data, name):
    """The Authenticode image digest: all but CheckSum, the security entry
    and the certificate table, sections in file order."""
    lfanew = struct.unpack_from("<I", data, 60)[0]
    magic = struct.unpack_from("<H", data, lfanew + 24)[0]
    entry = lfanew + (168 if magic == 0x20B else 152)
    headers = struct.unpack_from("<I", data, lfanew + 84)[0]
    cert_size = struct.unpack_from("<I", data, entry + 4)[0]
    h = hashlib.new(name)
    h.update(data[:lfanew + 88])
    h.update(data[lfanew + 92:entry])
    h.update(data[entry + 8:headers])
    count = struct.unpack_from("<H", data, lfanew + 6)[0]
    table = lfanew + 24 + struct.unpack_from("<H", data, lfanew + 20)[0]
    sections = []
    for i in range(count):
        size, offset = struct.unpack_from("<II", data, table + 40 * i + 16)
        if size and offset:
            sections.append((offset, size))
    hashed = headers
    for offset, size in sorted(sections):
        h.update(data[offset:offset + size])
        hashed += size
    if len(data) > hashed + cert_size:
        h.update(data[hashed:len(data) - cert_size])
    return h.digest()


def first_section(data):
    lfanew = struct.unpack_from("<I", data, 60)[0]
    table = lfanew + 24 + struct.unpack_from("<H", data, lfanew + 20)[0]
    return struct.unpack_from("<I", data, table + 20)[0]


def edit(data, form):
    data = bytearray(data)
    lfanew = struct.unpack_from("<I", data, 60)[0]
    magic = struct.unpack_from("<H", data, lfanew + 24)[0]
    entry = lfanew + (168 if magic == 0x20B else 152)
    offset, size = struct.unpack_from("<II", data, entry)
    length = struct.unpack_from("<I", data, offset)[0]
    root = first_element(bytes(data[offset + 8:offset + length]))
    signed = root.children[1].children[0]
    version, algorithms, content = signed.children[0], signed.children[1], signed.children[2]
    signer = signed.children[-1].children[0]
    name = HASH_OIDS[signer.children[2].children[0].value]
    digest_info = content.children[1].children[0].children[1] if len(content.children) > 1 else None
    if form not in ("long-digest", "short-digest", "drop-signer"):
        data[first_section(data) + 16] ^= 0xFF
        forged = image_digest(bytes(data), name)
        planted = Node(0x30, children=[parse(OID_MESSAGEDIGEST)[0],
                                       Node(0x31, children=[Node(0x04, forged)])])
    if form == "swap-digest":
        digest_info.children[1] = Node(0x04, forged)
    elif form == "plant-content":
        content.children = [parse(OID_DATA)[0], planted]
    elif form == "plant-algorithms":
        content.children = [parse(OID_DATA)[0]]
        algorithms.children.append(planted)
    elif form == "long-digest":
        digest_info.children[1] = Node(0x04, b"\x5a" * 2048)
    elif form == "short-digest":
        digest_info.children[1] = Node(0x04, digest_info.children[1].value[:20])
    elif form == "drop-signer":
        serial = signer.children[1].children[1].value
        certificates = signed.children[3]
        kept = []
        for certificate in certificates.children:
            tbs = certificate.children[0]
            at = 1 if tbs.children[0].tag == 0xA0 else 0
            if tbs.children[at].value != serial:
                kept.append(certificate)
        certificates.children = kept
    else:
        raise SystemExit("unknown form " + form)
    del version
    blob = root.encode()
    blob += b"\0" * (-len(blob) % 8)
    new_entry = struct.pack("<IHH", len(blob) + 8, 0x0200, 0x0002) + blob
    if offset + size != len(data):
        raise SystemExit("the certificate table is not at the end")
    out = data[:offset] + new_entry
    struct.pack_into("<I", out, entry + 4, len(new_entry))
    return bytes(out)


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    with open(sys.argv[2], "wb") as f:
        f.write(edit(data, sys.argv[3]))


if __name__ == "__main__":
    main()
