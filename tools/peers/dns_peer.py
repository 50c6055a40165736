#!/usr/bin/python3
"""DNS messages through dnspython, for the DNS message tests.

queries          stdin: one message in hex a line; prints
                 "<id> <flags> <name> <type> <class>" of each.
replies N SEED   prints N random replies: "W <hex>", one line a record
                 "R <section> <name> <type> <class> <ttl> <data>", then "E".
same             stdin: "<hex> <hex>" a line; prints 1 when both parse to
                 equal messages, else 0.
"""
import random
import sys

import dns.flags
import dns.message
import dns.name
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rrset

LOCS = ["52 22 23.000 N 4 53 32.000 E -2.00m 0.00m 10000m 10m",
        "42 21 54.000 N 71 6 18.000 W -24.00m 30.00m 10.00m 10.00m",
        "0 0 0.000 S 0 0 0.000 W 0.00m"]


def name_text(name):
    return name.to_text(omit_final_dot=True)


def data_text(rdata):
    t = rdata.rdtype
    if t == dns.rdatatype.A:
        return rdata.address
    if t in (dns.rdatatype.NS, dns.rdatatype.CNAME, dns.rdatatype.PTR):
        return name_text(rdata.target)
    if t == dns.rdatatype.MX:
        return "%d %s" % (rdata.preference, name_text(rdata.exchange))
    if t == dns.rdatatype.SOA:
        return "%s %s %d %d %d %d %d" % (name_text(rdata.mname), name_text(rdata.rname),
                                         rdata.serial, rdata.refresh, rdata.retry,
                                         rdata.expire, rdata.minimum)
    return rdata.to_wire().hex()


def random_name(rng, suffixes):
    labels = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyzABC0123456789-")
                      for _ in range(rng.randint(1, 12))) for _ in range(rng.randint(0, 2))]
    return dns.name.from_text(".".join(labels + [rng.choice(suffixes)]))


def random_rdata(rng, suffixes):
    kind = rng.choice(["A", "NS", "CNAME", "PTR", "MX", "SOA", "TXT", "AAAA", "LOC", "TYPE65280"])
    if kind == "A":
        text = ".".join(str(rng.randint(0, 255)) for _ in range(4))
    elif kind in ("NS", "CNAME", "PTR"):
        text = random_name(rng, suffixes).to_text()
    elif kind == "MX":
        text = "%d %s" % (rng.randint(0, 65535), random_name(rng, suffixes).to_text())
    elif kind == "SOA":
        text = "%s %s %d %d %d %d %d" % (random_name(rng, suffixes).to_text(),
                                         random_name(rng, suffixes).to_text(),
                                         *(rng.randint(0, 2**32 - 1) for _ in range(5)))
    elif kind == "TXT":
        strings = ['"%s"' % "".join(rng.choice("abc xyz:/!=") for _ in range(rng.randint(0, 40)))
                   for _ in range(rng.randint(1, 3))]
        text = " ".join(strings)
    elif kind == "AAAA":
        text = ":".join("%x" % rng.randint(0, 65535) for _ in range(8))
    elif kind == "LOC":
        text = rng.choice(LOCS)
    else:
        data = bytes(rng.randint(0, 255) for _ in range(rng.randint(0, 30)))
        text = "\\# %d %s" % (len(data), data.hex()) if data else "\\# 0"
    return dns.rdata.from_text(dns.rdataclass.IN, dns.rdatatype.from_text(kind), text)


def replies(count, seed):
    rng = random.Random(seed)
    for _ in range(count):
        suffixes = ["b.test", "example.org", "Corp.Example.COM"]
        qname = random_name(rng, suffixes)
        query = dns.message.make_query(qname, dns.rdatatype.ANY, dns.rdataclass.IN)
        query.id = rng.randint(0, 65535)
        reply = dns.message.make_response(query)
        reply.flags |= rng.choice([0, dns.flags.AA, dns.flags.RD | dns.flags.RA])
        reply.set_rcode(rng.choice([0, 0, 3]))
        sections = [reply.answer, reply.authority, reply.additional]
        for _ in range(rng.randint(0, 6)):
            owner = qname if rng.random() < 0.4 else random_name(rng, suffixes)
            rdata = random_rdata(rng, suffixes)
            rrset = dns.rrset.RRset(owner, dns.rdataclass.IN, rdata.rdtype)
            rrset.update_ttl(rng.randint(0, 2**31 - 1))  # larger ones read as 0 (RFC 2181)
            rrset.add(rdata)
            rng.choice(sections).append(rrset)
        wire = reply.to_wire()
        print("W", wire.hex())
        parsed = dns.message.from_wire(wire, one_rr_per_rrset=True)
        for index, section in enumerate([parsed.answer, parsed.authority, parsed.additional]):
            for rrset in section:
                for rdata in rrset:
                    print("R", index, name_text(rrset.name), rrset.rdtype, rrset.rdclass,
                          rrset.ttl, data_text(rdata))
        print("E")


def main():
    mode = sys.argv[1]
    if mode == "queries":
        for line in sys.stdin:
            m = dns.message.from_wire(bytes.fromhex(line.strip()))
            q = m.question[0]
            print(m.id, m.flags, name_text(q.name), q.rdtype, q.rdclass, len(m.question))
    elif mode == "replies":
        replies(int(sys.argv[2]), int(sys.argv[3]))
    elif mode == "same":
        for line in sys.stdin:
            a, b = line.split()
            ma, mb = (dns.message.from_wire(bytes.fromhex(x), one_rr_per_rrset=True) for x in (a, b))
            print(1 if ma == mb and ma.id == mb.id and ma.flags == mb.flags else 0)


if __name__ == "__main__":
    main()
