#!/usr/bin/env python3
"""Raw-socket HTTP client for the local server's tests.

send PORT [--delay MS] [--wait S] [--half-close] PART...
    Connects to 127.0.0.1:PORT, sends each PART (Python escapes, e.g.
    "GET / HTTP/1.1\\r\\n\\r\\n"; "@pad:N" is N bytes of 'a'; "@split:TEXT"
    sends TEXT one byte at a time) with MS milliseconds between parts, then
    reads until the server closes or S seconds pass without a byte.
    --half-close shuts the sending side down right after the last part, as
    "nc -N" does.
    Writes what arrived to stdout; exit 0 when the server closed the
    connection, 3 when it was still open, 4 when the connect failed.
    A send the server refused (reset, broken pipe) counts as closed.

slowread PORT PATH CHUNK PAUSE_MS
    GETs PATH and reads its body CHUNK bytes at a time with a pause after
    each; prints "status length sha256" of the body.

pattern N
    Prints the sha256 of the test server's streamed body of N bytes.

flood PORT N
    Opens N connections at once (those refused are counted), holds them a
    second so that the server takes what it can, closes them all, then GETs /echo/after on a new one; prints "refused status
    seconds", seconds from the close to the answer's status line.
"""
import codecs
import hashlib
import socket
import sys
import time


def pattern_sha(n):
    block = bytes(range(251))
    h = hashlib.sha256()
    whole, rest = divmod(n, 251)
    big = block * 4096
    for _ in range(whole // 4096):
        h.update(big)
    h.update(block * (whole % 4096))
    h.update(block[:rest])
    return h.hexdigest()


def expand(part):
    if part.startswith("@pad:"):
        return [b"a" * int(part[5:])]
    if part.startswith("@split:"):
        data = codecs.decode(part[7:], "unicode_escape").encode("latin-1")
        return [data[i:i + 1] for i in range(len(data))]
    return [codecs.decode(part, "unicode_escape").encode("latin-1")]


def cmd_send(args):
    port = int(args[0])
    delay = 0.0
    wait = 5.0
    half_close = False
    parts = []
    i = 1
    while i < len(args):
        if args[i] == "--delay":
            delay = int(args[i + 1]) / 1000.0
            i += 2
        elif args[i] == "--wait":
            wait = float(args[i + 1])
            i += 2
        elif args[i] == "--half-close":
            half_close = True
            i += 1
        else:
            parts.extend(expand(args[i]))
            i += 1
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
    except OSError:
        return 4
    received = bytearray()
    closed = False
    try:
        for n, piece in enumerate(parts):
            if n > 0 and delay > 0:
                time.sleep(delay)
            s.sendall(piece)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        s.settimeout(wait)
        while True:
            chunk = s.recv(65536)
            if not chunk:
                closed = True
                break
            received += chunk
    except socket.timeout:
        pass
    except (ConnectionResetError, BrokenPipeError):
        closed = True
    sys.stdout.buffer.write(bytes(received))
    sys.stdout.flush()
    return 0 if closed else 3


def cmd_slowread(args):
    port, path, chunk, pause = int(args[0]), args[1], int(args[2]), int(args[3]) / 1000.0
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, chunk)
    s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path).encode())
    data = bytearray()
    while b"\r\n\r\n" not in data:
        more = s.recv(4096)
        if not more:
            break
        data += more
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    status = head.split(b" ")[1].decode() if b" " in head else "0"
    h = hashlib.sha256(body)
    length = len(body)
    while True:
        more = s.recv(chunk)
        if not more:
            break
        h.update(more)
        length += len(more)
        time.sleep(pause)
    print(status, length, h.hexdigest())
    return 0


def cmd_flood(args):
    port, count = int(args[0]), int(args[1])
    held = []
    refused = 0
    for _ in range(count):
        try:
            held.append(socket.create_connection(("127.0.0.1", port), timeout=5))
        except OSError:
            refused += 1
    time.sleep(1)
    for s in held:
        s.close()
    start = time.monotonic()
    status = "0"
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(b"GET /echo/after HTTP/1.1\r\nHost: x\r\n\r\n")
        data = s.recv(4096)
        if data.startswith(b"HTTP/1.1 "):
            status = data.split(b" ")[1].decode()
        s.close()
    except OSError:
        pass
    print(refused, status, "%.3f" % (time.monotonic() - start))
    return 0


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "send":
        return cmd_send(args)
    if cmd == "slowread":
        return cmd_slowread(args)
    if cmd == "flood":
        return cmd_flood(args)
    if cmd == "pattern":
        print(pattern_sha(int(args[0])))
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main())
