#!/usr/bin/env python3
"""Certificates openssl's command line will not make, issued by the
fixture issuing CA (inter.pem / inter.key.pem in OUTPUT_DIR):

expired.der    server leaf valid 2000-01-01 .. 2001-01-01 (UTCTime)
late.der       server leaf valid until 2055 (GeneralizedTime)
nulcn.der      CN "good.test\\0.evil.test", no subjectAltName
nulsan.der     dNSName "good.test\\0.evil.test"
critical.der   an unknown critical extension
mismatch.der   the outer signature algorithm says SHA-1, the inner SHA-256

Usage: gen_x509_odd.py OUTPUT_DIR
"""
import datetime
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

out = sys.argv[1]
with open(f"{out}/inter.pem", "rb") as f:
    issuer = x509.load_pem_x509_certificate(f.read())
with open(f"{out}/inter.key.pem", "rb") as f:
    issuer_key = serialization.load_pem_private_key(f.read(), None)
with open(f"{out}/leaf.key.pem", "rb") as f:
    key = serialization.load_pem_private_key(f.read(), None)


def build(cn, not_before, not_after, extensions):
    name = x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Fixture Odd"),
                      x509.NameAttribute(NameOID.COMMON_NAME, cn)])
    b = (x509.CertificateBuilder().subject_name(name).issuer_name(issuer.subject)
         .public_key(key.public_key()).serial_number(x509.random_serial_number())
         .not_valid_before(not_before).not_valid_after(not_after))
    b = b.add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=False)
    b = b.add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
    for ext, critical in extensions:
        b = b.add_extension(ext, critical=critical)
    return b.sign(issuer_key, hashes.SHA256()).public_bytes(serialization.Encoding.DER)


def write(name, der):
    with open(f"{out}/{name}", "wb") as f:
        f.write(der)


utc = datetime.timezone.utc
now = datetime.datetime.now(utc).replace(microsecond=0)
later = now + datetime.timedelta(days=7300)
san = lambda *names: (x509.SubjectAlternativeName([x509.DNSName(n) for n in names]), False)

write("expired.der", build("expired.example.test", datetime.datetime(2000, 1, 1, tzinfo=utc),
                           datetime.datetime(2001, 1, 1, tzinfo=utc),
                           [san("expired.example.test")]))
write("late.der", build("late.example.test", now, datetime.datetime(2055, 6, 1, tzinfo=utc),
                        [san("late.example.test")]))
write("nulcn.der", build("good.test\x00.evil.test", now, later, []))
write("nulsan.der", build("nulsan.example.test", now, later, [san("good.test\x00.evil.test")]))
write("critical.der", build("critical.example.test", now, later, [
    san("critical.example.test"),
    (x509.UnrecognizedExtension(x509.ObjectIdentifier("1.3.6.1.4.1.55555.1"), b"\x05\x00"), True)]))

# The last sha256WithRSAEncryption OID is the outer one: make it SHA-1.
der = bytearray(build("mismatch.example.test", now, later, [san("mismatch.example.test")]))
oid = bytes.fromhex("2a864886f70d01010b")
at = der.rfind(oid)
der[at + len(oid) - 1] = 0x05
write("mismatch.der", bytes(der))
