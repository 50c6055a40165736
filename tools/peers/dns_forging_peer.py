#!/usr/bin/env python3
"""A name server that answers every query with forgeries first.

    dns_forging_peer.py ADDRESS NAME LOG

Listens on ADDRESS port 53 (UDP). Each query is written to LOG as
"<id> <name> <type> <class> <flags>". Before the genuine reply it sends three
forged ones that point at http://127.0.0.1/evil.pac by a TXT record: one
with another id, one without the reply bit, one for another question. The
genuine reply carries an address record 127.0.0.1 when the question is
NAME, else no answer (NXDOMAIN).
"""
import socket
import struct
import sys


def read_name(data, at):
    labels = []
    while data[at] != 0:
        n = data[at]
        labels.append(data[at + 1:at + 1 + n].decode("ascii", "replace"))
        at += 1 + n
    return ".".join(labels), at + 1


def encode_name(name):
    out = b""
    for label in name.split("."):
        out += bytes([len(label)]) + label.encode("ascii")
    return out + b"\0"


def reply(qid, flags, name, qtype, qclass, answers, rcode=0):
    header = struct.pack(">HHHHHH", qid, flags | rcode, 1, len(answers), 0, 0)
    question = encode_name(name) + struct.pack(">HH", qtype, qclass)
    return header + question + b"".join(answers)


def txt_record(text):
    data = bytes([len(text)]) + text.encode("ascii")
    return b"\xc0\x0c" + struct.pack(">HHIH", 16, 1, 60, len(data)) + data


def a_record():
    return b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + bytes([127, 0, 0, 1])


def main():
    address, wanted, log_path = sys.argv[1], sys.argv[2], sys.argv[3]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, 53))
    evil = [txt_record("service: wpad:!http://127.0.0.1/evil.pac")]
    while True:
        data, peer = sock.recvfrom(2048)
        if len(data) < 12:
            continue
        qid, flags = struct.unpack(">HH", data[:4])
        name, at = read_name(data, 12)
        qtype, qclass = struct.unpack(">HH", data[at:at + 4])
        with open(log_path, "a") as log:
            log.write("%d %s %d %d %d\n" % (qid, name, qtype, qclass, flags))
        response = 0x8000 | 0x0400
        sock.sendto(reply((qid + 1) & 0xFFFF, response, name, qtype, qclass, evil), peer)
        sock.sendto(reply(qid, 0x0400, name, qtype, qclass, evil), peer)
        sock.sendto(reply(qid, response, "other." + name, qtype, qclass, evil), peer)
        if name.lower() == wanted.lower():
            sock.sendto(reply(qid, response, name, qtype, qclass, [a_record()]), peer)
        else:
            sock.sendto(reply(qid, response, name, qtype, qclass, [], rcode=3), peer)


if __name__ == "__main__":
    main()
