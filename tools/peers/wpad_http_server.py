#!/usr/bin/env python3
"""A small HTTP peer for the proxy resolver's tests.

    wpad_http_server.py ROOT [--port N] [--bind ADDR] [--log FILE]

Serves the files under ROOT (404 when missing). Paths under /trickle/
answer 200 with a long Content-Length and then one byte every 0.2 s, the
way a stuck server holds a client. Every request line is appended to LOG
with its status ("GET /wpad.dat HTTP/1.1 200"); a request sent to a proxy
shows there with its absolute URL. Prints "PORT <n>" once listening.
"""
import argparse
import http.server
import os
import socketserver
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def note(self, status):
        with open(self.server.log_path, "a") as log:
            log.write("%s %d\n" % (self.requestline, status))

    def do_GET(self):
        path = self.path
        if "://" in path:  # proxied: the path of the absolute URL
            path = "/" + path.split("://", 1)[1].partition("/")[2]
        path = path.split("?", 1)[0]
        if path.startswith("/trickle/"):
            self.note(200)
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            try:
                while True:
                    self.wfile.write(b"/")
                    self.wfile.flush()
                    time.sleep(0.2)
            except OSError:
                return
        full = os.path.realpath(os.path.join(self.server.root, path.lstrip("/")))
        if not full.startswith(self.server.root + os.sep) or not os.path.isfile(full):
            self.note(404)
            body = b"<html>not found</html>"
            self.send_response(404)
        else:
            self.note(200)
            with open(full, "rb") as f:
                body = f.read()
            self.send_response(200)
        self.send_header("Content-Type", "application/x-ns-proxy-autoconfig")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--log", default=os.devnull)
    args = parser.parse_args()
    server = Server((args.bind, args.port), Handler)
    server.root = os.path.realpath(args.root)
    server.log_path = args.log
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
