#!/usr/bin/env python3
"""A scripted TLS 1.0-1.2 server for the TLS client's tests: RSA key
exchange, AES-CBC or RC4 with an HMAC (the RC4 suites the system's OpenSSL
no longer has), and a table of misbehaviours a man in the middle could play.

Usage: tls_test_server.py --chain A.der[,B.der...] --key key.pem
           [--scenario NAME] [--version 1.0|1.1|1.2] [--suite HEX]
"tls_test_server.py prf VERSION SECRET LABEL SEED LENGTH" prints the PRF's
output in hex (python's hmac module), the known answers of the PRF tests.
Prints "PORT n" once listening on 127.0.0.1, serves one connection and
prints what the client did ("ALERT level code", "FINISHED ok", "GOT n").
"""
import argparse
import hashlib
import hmac
import os
import socket
import struct
import sys
import warnings

warnings.filterwarnings("ignore")
from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import padding  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402

try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import ARC4
except ImportError:
    ARC4 = algorithms.ARC4

# suite: (key size, block/IV size, digest)
SUITES = {
    0x3D: (32, 16, "sha256"), 0x35: (32, 16, "sha1"), 0x3C: (16, 16, "sha256"),
    0x2F: (16, 16, "sha1"), 0x05: (16, 0, "sha1"), 0x04: (16, 0, "md5"),
}

# What each scenario does differently; the client's expected alert is the
# test's business.
SCENARIOS = [
    "normal", "echo", "fragmented", "early_ccs", "second_ccs", "finished_before_ccs",
    "appdata_before_finished", "plain_after_ccs", "no_certificate", "server_key_exchange",
    "suite_not_offered", "compression", "short_server_hello", "protected_1", "protected_5",
    "protected_16", "protected_17", "bad_padding", "bad_mac", "long_handshake",
    "data_after_close", "hello_request", "bad_finished", "reneg_info_bad", "cert_request",
    "long_padding", "http_close_notify",
]


def long_padding_records():
    """Records of 1 to 64 bytes, each padded with 0 to 15 blocks more than
    needed: the MAC starts at every offset from the record's end."""
    return [((b"%03d;" % i) * (1 + i % 16), i % 16) for i in range(64)]


def p_hash(name, secret, seed, length):
    out, a = b"", seed
    while len(out) < length:
        a = hmac.new(secret, a, name).digest()
        out += hmac.new(secret, a + seed, name).digest()
    return out[:length]


def prf(version, secret, label, seed, length):
    if version >= 3:
        return p_hash("sha256", secret, label + seed, length)
    half = (len(secret) + 1) // 2
    md5 = p_hash("md5", secret[:half], label + seed, length)
    sha = p_hash("sha1", secret[-half:], label + seed, length)
    return bytes(x ^ y for x, y in zip(md5, sha))


class Direction:
    def __init__(self):
        self.cipher = None
        self.mac_key = None
        self.seq = 0


class Server:
    def __init__(self, conn, args, key, chain):
        self.conn, self.args, self.key, self.chain = conn, args, key, chain
        self.scenario = args.scenario
        self.minor = 3
        self.read, self.write = Direction(), Direction()
        self.transcript = b""
        self.buffer = b""
        self.suite = None

    # ---- records
    def send_raw(self, data):
        self.conn.sendall(data)

    def protect(self, rtype, payload, bad_padding=False, bad_mac=False, extra_blocks=0):
        d = self.write
        keysize, block, digest = SUITES[self.suite]
        header = bytes([rtype, 3, self.minor]) + struct.pack(">H", len(payload))
        mac = hmac.new(d.mac_key, struct.pack(">Q", d.seq) + header + payload, digest).digest()
        d.seq += 1
        if bad_mac:
            mac = bytes([mac[0] ^ 1]) + mac[1:]
        body = payload + mac
        if block:
            n = block - len(body) % block
            # Any length up to 255 that keeps whole blocks is valid.
            n += block * min(extra_blocks, (256 - n) // block)
            pad = bytes([n - 1]) * n
            if bad_padding:
                n = block - len(body) % block + block
                pad = bytes([n - 1]) * (n - 1) + bytes([n - 1])
                pad = bytes([(n - 1) ^ 0x55]) + pad[1:]
            body += pad
            if self.minor >= 2:
                body = os.urandom(block) + body
        return d.cipher.update(body)

    def send_record(self, rtype, payload, **kw):
        if self.write.cipher is not None:
            payload = self.protect(rtype, payload, **kw)
        self.send_raw(bytes([rtype, 3, self.minor]) + struct.pack(">H", len(payload)) + payload)

    def send_handshake(self, messages, record_size=16384):
        data = b"".join(messages)
        for m in messages:
            if m[0] != 0:
                self.transcript += m
        for i in range(0, len(data), record_size):
            self.send_record(22, data[i:i + record_size])

    def recv_exact(self, n):
        while len(self.buffer) < n:
            chunk = self.conn.recv(65536)
            if not chunk:
                raise EOFError
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def recv_record(self):
        header = self.recv_exact(5)
        body = self.recv_exact(struct.unpack(">H", header[3:5])[0])
        rtype = header[0]
        if self.read.cipher is not None:
            keysize, block, digest = SUITES[self.suite]
            plain = self.read.cipher.update(body)
            if block:
                if self.minor >= 2:
                    plain = plain[block:]
                plain = plain[:len(plain) - plain[-1] - 1]
            size = hashlib.new(digest).digest_size
            content, mac = plain[:-size], plain[-size:]
            h = bytes([rtype, header[1], header[2]]) + struct.pack(">H", len(content))
            want = hmac.new(self.read.mac_key, struct.pack(">Q", self.read.seq) + h + content,
                            digest).digest()
            self.read.seq += 1
            if want != mac:
                print("BADMAC", flush=True)
                raise EOFError
            body = content
        if rtype == 21:
            print("ALERT %d %d" % (body[0], body[1]), flush=True)
        return rtype, body

    def recv_handshake(self):
        data = b""
        while len(data) < 4 or len(data) < 4 + int.from_bytes(data[1:4], "big"):
            rtype, body = self.recv_record()
            if rtype != 22:
                raise EOFError
            data += body
        return data

    # ---- messages
    @staticmethod
    def message(mtype, body):
        return bytes([mtype]) + len(body).to_bytes(3, "big") + body

    def server_hello(self, offered, scsv):
        suite = self.suite
        compression = 1 if self.scenario == "compression" else 0
        ext = b""
        if scsv:
            info = b"\x01\x05" if self.scenario == "reneg_info_bad" else b"\x00"
            ext = b"\xff\x01" + struct.pack(">H", len(info)) + info
        body = bytes([3, self.minor]) + self.server_random + b"\x00" + struct.pack(">H", suite)
        body += bytes([compression])
        if ext:
            body += struct.pack(">H", len(ext)) + ext
        if self.scenario == "short_server_hello":
            body = body[:20]
        return self.message(2, body)

    def keys(self):
        keysize, block, digest = SUITES[self.suite]
        macsize = hashlib.new(digest).digest_size
        kb = prf(self.minor, self.master, b"key expansion",
                 self.server_random + self.client_random, 2 * (macsize + keysize + block))
        cmac, smac = kb[:macsize], kb[macsize:2 * macsize]
        o = 2 * macsize
        ckey, skey = kb[o:o + keysize], kb[o + keysize:o + 2 * keysize]
        o += 2 * keysize
        civ, siv = kb[o:o + block], kb[o + block:o + 2 * block]

        def make(key, iv, enc):
            c = Cipher(algorithms.AES(key), modes.CBC(iv)) if block else Cipher(ARC4(key), None)
            return c.encryptor() if enc else c.decryptor()
        return (cmac, make(ckey, civ, False)), (smac, make(skey, siv, True))

    def digest(self):
        if self.minor >= 3:
            return hashlib.sha256(self.transcript).digest()
        return hashlib.md5(self.transcript).digest() + hashlib.sha1(self.transcript).digest()

    def run(self):
        hello = self.recv_handshake()
        self.transcript += hello
        body = hello[4:]
        self.minor = min(body[1], {"1.0": 1, "1.1": 2, "1.2": 3}[self.args.version])
        self.client_random = body[2:34]
        p = 35 + body[34]
        count = struct.unpack(">H", body[p:p + 2])[0]
        offered = [struct.unpack(">H", body[p + 2 + i:p + 4 + i])[0] for i in range(0, count, 2)]
        scsv = 0x00FF in offered
        wanted = int(self.args.suite, 16) if self.args.suite else None
        if wanted is not None and wanted not in offered and self.scenario != "suite_not_offered":
            print("SUITE_NOT_OFFERED", flush=True)
            return
        self.suite = wanted if wanted is not None else next(s for s in offered if s in SUITES)
        if self.scenario == "suite_not_offered":
            self.suite = 0x0A
        self.server_random = os.urandom(32)
        messages = [self.server_hello(offered, scsv)]
        if self.scenario == "early_ccs":
            self.send_handshake(messages)
            self.send_record(20, b"\x01")
            self.drain()
            return
        if self.scenario != "no_certificate":
            certs = b"".join(len(c).to_bytes(3, "big") + c for c in self.chain)
            messages.append(self.message(11, len(certs).to_bytes(3, "big") + certs))
        if self.scenario == "server_key_exchange":
            messages.append(self.message(12, b"\x00" * 8))
        if self.scenario == "long_handshake":
            messages.append(bytes([13]) + (70000).to_bytes(3, "big") + b"\x00" * 16000)
        if self.scenario == "cert_request":
            messages.append(self.message(13, b"\x01\x01\x00\x04\x04\x01\x02\x01\x00\x00"))
        messages.append(self.message(14, b""))
        self.send_handshake(messages, 7 if self.scenario == "fragmented" else 16384)
        if self.scenario == "finished_before_ccs":
            self.send_handshake([self.message(20, b"\x00" * 12)])
            self.drain()
            return
        # The client's flight.
        msg = self.recv_handshake()
        if msg[0] == 11:
            self.transcript += msg
            print("CLIENT_CERTIFICATE %d" % len(msg), flush=True)
            msg = self.recv_handshake()
        if msg[0] != 16:
            print("UNEXPECTED %d" % msg[0], flush=True)
            return
        self.transcript += msg
        encrypted = msg[6:]
        pms = self.key.decrypt(encrypted, padding.PKCS1v15())
        self.master = prf(self.minor, pms, b"master secret",
                          self.client_random + self.server_random, 48)
        msg_or_ccs = self.recv_record()
        if msg_or_ccs[0] == 22:
            cv = msg_or_ccs[1]
            print("CERTIFICATE_VERIFY %d" % len(cv), flush=True)
            self.transcript += cv
            msg_or_ccs = self.recv_record()
        if msg_or_ccs[0] != 20:
            print("NO_CCS", flush=True)
            return
        (cmac, cdec), (smac, senc) = self.keys()
        self.read.cipher, self.read.mac_key = cdec, cmac
        finished = self.recv_handshake()
        expected = prf(self.minor, self.master, b"client finished", self.digest(), 12)
        print("FINISHED %s" % ("ok" if finished[4:] == expected else "bad"), flush=True)
        self.transcript += finished
        # Our CCS and Finished.
        self.send_record(20, b"\x01")
        if self.scenario == "second_ccs":
            # Protected, so only the repetition is wrong.
            self.write.cipher, self.write.mac_key = senc, smac
            self.send_record(20, b"\x01")
            self.drain()
            return
        if self.scenario == "plain_after_ccs":
            self.send_handshake([self.message(20, b"\x00" * 12)])
            self.drain()
            return
        self.write.cipher, self.write.mac_key = senc, smac
        if self.scenario == "appdata_before_finished":
            self.send_record(23, b"INJECTED")
            self.drain()
            return
        verify = prf(self.minor, self.master, b"server finished", self.digest(), 12)
        if self.scenario == "bad_finished":
            verify = bytes([verify[0] ^ 1]) + verify[1:]
        self.send_handshake([self.message(20, verify)])
        self.after_handshake()

    def after_handshake(self):
        s = self.scenario
        if s.startswith("protected_"):
            n = int(s.split("_")[1])
            self.send_raw(bytes([23, 3, self.minor]) + struct.pack(">H", n) + os.urandom(n))
        elif s == "bad_padding":
            self.send_record(23, b"SECRET-PADDING", bad_padding=True)
        elif s == "long_padding":
            for payload, extra in long_padding_records():
                self.send_record(23, payload, extra_blocks=extra)
        elif s == "bad_mac":
            self.send_record(23, b"SECRET-MAC", bad_mac=True)
        elif s == "data_after_close":
            self.send_record(21, b"\x01\x00")
            self.send_record(23, b"SECRET-AFTER-CLOSE")
        elif s == "hello_request":
            self.send_record(23, b"before;")
            self.send_handshake([self.message(0, b"")])
            rtype, body = self.recv_record()
            self.send_record(23, b"after;")
        elif s == "http_close_notify":
            self.http_close_notify()
            return
        elif s in ("echo", "cert_request", "fragmented", "normal"):
            self.echo()
            return
        self.drain()

    def echo(self):
        # Answers each request "N" (a decimal count ending in a new line)
        # with N bytes; everything else it was sent is counted and echoed.
        total = 0
        while True:
            rtype, body = self.recv_record()
            if rtype == 21:
                self.send_record(21, b"\x01\x00")
                return
            if rtype != 23:
                return
            total += len(body)
            print("GOT %d" % total, flush=True)
            for i in range(0, len(body), 16384):
                self.send_record(23, body[i:i + 16384])

    def http_close_notify(self):
        # An HTTP answer without a length, ended by close_notify while TCP
        # stays open: only the client may close it ("CLIENT_CLOSED").
        request = b""
        while b"\r\n\r\n" not in request:
            rtype, body = self.recv_record()
            if rtype != 23:
                return
            request += body
        print("REQUEST %s" % request.split(b"\r\n")[0].decode(), flush=True)
        self.send_record(23, b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n")
        self.send_record(23, b"body without a length;")
        self.send_record(23, b"ended by close_notify")
        self.send_record(21, b"\x01\x00")
        try:
            while True:
                self.recv_record()
        except EOFError:
            print("CLIENT_CLOSED", flush=True)

    def drain(self):
        try:
            while True:
                self.recv_record()
        except (EOFError, OSError, ValueError):
            pass


def main():
    if len(sys.argv) == 7 and sys.argv[1] == "prf":
        # prf VERSION SECRET-HEX LABEL SEED-HEX LENGTH: the PRF's bytes in hex.
        _, _, version, secret, label, seed, length = sys.argv
        minor = {"1.0": 1, "1.1": 2, "1.2": 3}[version]
        print(prf(minor, bytes.fromhex(secret), label.encode(), bytes.fromhex(seed),
                  int(length)).hex())
        return 0
    ap = argparse.ArgumentParser()
    ap.add_argument("--chain", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--scenario", default="normal", choices=SCENARIOS)
    ap.add_argument("--version", default="1.2")
    ap.add_argument("--suite")
    args = ap.parse_args()
    chain = [open(p, "rb").read() for p in args.chain.split(",")]
    key = serialization.load_pem_private_key(open(args.key, "rb").read(), None)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(60)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    conn.settimeout(30)
    try:
        Server(conn, args, key, chain).run()
    except (EOFError, OSError) as e:
        print("END %s" % type(e).__name__, flush=True)
    conn.close()
    print("DONE", flush=True)


if __name__ == "__main__":
    sys.exit(main())
