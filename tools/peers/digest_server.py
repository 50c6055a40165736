#!/usr/bin/python3
"""An HTTP server asking for Digest with qop auth-int (RFC 2617), checked with
hashlib over the body it really received, for the authentication tests.

Usage: digest_server.py USER PASSWORD REALM LOG
Prints its port on stdout, then answers until its stdin closes. Every
request without a valid Authorization gets 401 with a fresh challenge; a
valid one gets 200 and the body it sent. LOG gets one line per request:
"<method> <path> <status> <user or ->".
"""
import hashlib
import http.server
import os
import re
import sys
import threading

USER, PASSWORD, REALM, LOG = sys.argv[1:5]


def md5(data):
    return hashlib.md5(data if isinstance(data, bytes) else data.encode()).hexdigest()


def params(value):
    return {k.lower(): (q if q else t)
            for k, q, t in re.findall(r'(\w+)=(?:"((?:[^"\\]|\\.)*)"|([^\s,]+))', value)}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        header = self.headers.get("Authorization") or ""
        status, user = 401, "-"
        if header.startswith("Digest "):
            p = params(header[7:])
            ha1 = md5("%s:%s:%s" % (USER, REALM, PASSWORD))
            ha2 = md5("%s:%s:%s" % (self.command, p.get("uri", ""), md5(body)))
            expected = md5("%s:%s:%s:%s:%s:%s" % (ha1, p.get("nonce", ""), p.get("nc", ""),
                                                  p.get("cnonce", ""), p.get("qop", ""), ha2))
            if (p.get("username") == USER and p.get("realm") == REALM and
                    p.get("qop") == "auth-int" and p.get("uri") == self.path and
                    p.get("response") == expected):
                status, user = 200, USER
        with open(LOG, "a") as log:
            log.write("%s %s %d %s\n" % (self.command, self.path, status, user))
        if status == 200:
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        else:
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Digest realm="%s", nonce="%s", '
                             'qop="auth-int", algorithm=MD5' % (REALM, os.urandom(12).hex()))
            self.send_header("Content-Length", "0")
            self.end_headers()

    do_GET = answer
    do_POST = answer


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
server.shutdown()
