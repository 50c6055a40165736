#!/usr/bin/env python3
"""A collection end point for analytics tests.

Usage: analytics_sink.py LOG [--answers 500,200,...] [--delay SECONDS]

Listens on a free 127.0.0.1 port and prints it on the first line. Every
request is appended to LOG as one JSON line: method, path, headers and the
body text. Answers take the listed status codes in turn, then 200 for ever;
--delay holds each answer back that long.
"""
import argparse
import http.server
import json
import sys
import threading
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("log")
    parser.add_argument("--answers", default="")
    parser.add_argument("--delay", type=float, default=0.0)
    options = parser.parse_args()
    answers = [int(a) for a in options.answers.split(",") if a.strip()]
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def handle_request(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length > 0 else b""
            with lock:
                status = answers.pop(0) if answers else 200
                with open(options.log, "a", encoding="utf-8") as log:
                    log.write(json.dumps({
                        "method": self.command,
                        "path": self.path,
                        "headers": {k: v for k, v in self.headers.items()},
                        "body": body.decode("utf-8", "replace"),
                        "status": status,
                    }) + "\n")
            if options.delay > 0:
                time.sleep(options.delay)
            reply = b"{}"
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(reply)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(reply)

        do_POST = handle_request
        do_GET = handle_request

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
