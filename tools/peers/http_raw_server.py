#!/usr/bin/env python3
"""A raw HTTP/1.1 peer for the connection tests: answers that a real server
would not send (silence, cut bodies, endless headers, LF-only lines, extra
bytes, hostile Locations, huge announced lengths, a 100 MB redirect page,
challenges that cannot be answered, a reset behind pipelined requests) and
an echo that records each request's arrival.

Usage: http_raw_server.py SCENARIO LOGFILE [ARGUMENT]
Prints the port on its first line; every request's head (and body, as far
as Content-Length says) is appended to LOGFILE, one record per request,
followed by a line "=== <monotonic ns>". Runs until killed or stdin closes.
"""
import os
import socket
import struct
import sys
import threading
import time

BIG_REDIRECT_BODY = 100 << 20


def read_request(conn, buffered):
    """One request: (head, body, rest) or None at the end."""
    data = buffered
    while b"\r\n\r\n" not in data:
        piece = conn.recv(65536)
        if not piece:
            return None
        data += piece
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        piece = conn.recv(65536)
        if not piece:
            break
        rest += piece
    return head, rest[:length], rest[length:]


def log_request(path, head, body):
    with open(path, "ab") as f:
        f.write(head + b"\r\n\r\n" + body + b"\n=== %d\n" % time.monotonic_ns())


def answer(scenario, argument, head):
    """The bytes to send and whether to close afterwards."""
    if scenario == "cutchunked":
        return b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", True
    if scenario == "short":
        return b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", True
    if scenario == "extra":
        return b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", False
    if scenario == "endless":
        return b"HTTP/1.1 200 OK\r\n" + b"X-Filler: " + b"a" * 9000, False
    if scenario == "lfonly":
        return b"HTTP/1.1 200 OK\nContent-Length: 2\nX-Test: lf\n\nok", False
    if scenario == "slowbody":
        return b"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + b"x" * 1000, False
    if scenario == "hugelength":
        return b"HTTP/1.1 200 OK\r\nContent-Length: 9000000000\r\n\r\n" + b"x" * 65536, True
    if scenario == "location":
        target = argument.encode()
        if head.split(b" ")[1] != b"/start":
            body = b"arrived"
            return (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body)) + body, False
        return (b"HTTP/1.1 302 Found\r\nLocation: " + target + b"\r\nContent-Length: 0\r\n\r\n",
                False)
    if scenario == "bigredirect":
        # A redirect whose page is far larger than anyone should keep.
        if head.split(b" ")[1] != b"/start":
            return b"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\narrived", False
        return (b"HTTP/1.1 302 Found\r\nLocation: /done\r\nContent-Length: %d\r\n\r\n"
                % BIG_REDIRECT_BODY, False)
    if scenario == "loop":
        n = int(head.split(b" ")[1].strip(b"/") or b"0")
        return (b"HTTP/1.1 302 Found\r\nLocation: /%d\r\nContent-Length: 0\r\n\r\n" % (n + 1),
                False)
    if scenario == "challenge":
        # ARGUMENT is "<status>|<header line or empty>": a challenge as sent.
        status, _, line = argument.partition("|")
        extra = (line + "\r\n").encode() if line else b""
        return (b"HTTP/1.1 %s Challenge\r\n" % status.encode() + extra +
                b"Content-Length: 0\r\n\r\n"), False
    if scenario == "version":
        # ARGUMENT is "1.0", "1.0+keep-alive", "1.1", "1.1+close" or
        # "1.1+quietclose" (kept by its words, closed all the same).
        version, _, mode = argument.partition("+")
        line = b"Connection: %s\r\n" % mode.encode() if mode in ("keep-alive", "close") else b""
        close = mode == "close" or mode == "quietclose" or (version == "1.0" and not mode)
        return (b"HTTP/%s 200 OK\r\n" % version.encode() + line +
                b"Content-Length: 5\r\n\r\nhello"), close
    if scenario == "cuthead":
        return b"HTTP/1.1 200 OK\r\nContent-Le", True
    if scenario == "http09":
        return b"hello world\n", True
    if scenario == "interim":
        return (b"HTTP/1.1 100 Continue\r\n\r\n" * 3 + b"HTTP/1.1 103 Early Hints\r\n"
                b"Link: </a.css>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), False
    if scenario == "pipelinereset":
        body = path_body(head)
        return (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body)) + body, False
    if scenario == "slowfirst":
        # The first answer takes a while, so a request that is held back
        # arrives only after it ended.
        if b"/slow" in head.split(b"\r\n")[0]:
            time.sleep(0.5)
    # echo: the request's head is the body
    return (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(head)) + head, False


CONNECTIONS = [0]
CONNECTIONS_LOCK = threading.Lock()


def path_body(head):
    """2000 bytes made of the request's path."""
    path = head.split(b" ")[1]
    return (path * (2000 // len(path) + 1))[:2000]


def pipeline_reset(conn, head, buffered, argument, logfile):
    """The first connection answers its first request ("half": half of the
    body, "whole": all of it, then a pause), waits for the next request
    behind it and resets, throwing away whatever it had not sent."""
    body = path_body(head)
    sent = body[:1000] if argument == "half" else body
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + sent)
    request = read_request(conn, buffered)
    if request is not None:
        log_request(logfile, request[0], request[1])
    if argument != "half":
        time.sleep(0.3)
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def trickle(conn, seconds):
    """A header that never ends, 6 bytes at a time, for 20 pieces."""
    data = b"HTTP/1.1 200 OK\r\n" + b"X-Slow: " + b"a" * 200
    for at in range(0, 120, 6):
        conn.sendall(data[at:at + 6])
        time.sleep(seconds)


def serve(conn, scenario, argument, logfile):
    buffered = b""
    with CONNECTIONS_LOCK:
        CONNECTIONS[0] += 1
        number = CONNECTIONS[0]
    if scenario == "version":
        with open(logfile, "ab") as f:
            f.write(b"--- connected\n")
    try:
        while True:
            request = read_request(conn, buffered)
            if request is None:
                return
            head, body, buffered = request
            log_request(logfile, head, body)
            if scenario == "silence":
                while conn.recv(65536):
                    pass
                return
            if scenario == "trickle":
                trickle(conn, float(argument or "0.5"))
                return
            if scenario == "pipelinereset" and number == 1:
                pipeline_reset(conn, head, buffered, argument, logfile)
                return
            data, close = answer(scenario, argument, head)
            conn.sendall(data)
            if data.startswith(b"HTTP/1.1 302") and scenario == "bigredirect":
                piece = b"x" * (1 << 20)
                for _ in range(BIG_REDIRECT_BODY // len(piece)):
                    conn.sendall(piece)
            if scenario == "slowfirst":
                with open(logfile, "ab") as f:
                    f.write(b"--- answered %s\n" % head.split(b"\r\n")[0])
            if close:
                if scenario == "version":
                    # A slow close: the client must know from the answer.
                    time.sleep(0.2)
                return
    except OSError:
        pass
    finally:
        conn.close()


def main():
    scenario, logfile = sys.argv[1], sys.argv[2]
    argument = sys.argv[3] if len(sys.argv) > 3 else ""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    # The test closes our stdin when it is done with us.
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, scenario, argument, logfile),
                         daemon=True).start()


if __name__ == "__main__":
    main()
