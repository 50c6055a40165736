#!/usr/bin/env python3
"""TCP and UDP peers for the socket tests. Each mode prints what the test
checks, one line at a time, flushed.

  clients PORT N          connect N times one after another; print each
                          connection's local port, send one byte, close
  send PORT BYTES SEED    connect, send BYTES seeded bytes, print their
                          sha256, then wait until the other side closes
  serve-close DATA        listen on 127.0.0.1:0, print the port, accept one
                          connection, send DATA, close
  sink                    listen on 127.0.0.1:0, print the port, accept one
                          connection, read to its end, print count and sha256
  udp-silent              bind a UDP socket on 127.0.0.1:0, print the port,
                          answer nothing until stdin closes
"""
import hashlib
import random
import socket
import sys


def say(*words):
    print(*words, flush=True)


def seeded(count, seed):
    return random.Random(seed).randbytes(count)


def clients(port, count):
    for _ in range(count):
        with socket.create_connection(("127.0.0.1", port)) as s:
            say(s.getsockname()[1])
            s.sendall(b"x")
            s.recv(1)  # the server's close: the next client starts after it


def send(port, count, seed):
    data = seeded(count, seed)
    with socket.create_connection(("127.0.0.1", port)) as s:
        say(hashlib.sha256(data).hexdigest())
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        while s.recv(65536):
            pass


def listener():
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    say(server.getsockname()[1])
    return server


def serve_close(data):
    server = listener()
    connection, _ = server.accept()
    connection.sendall(data.encode())
    connection.close()


def sink():
    server = listener()
    connection, _ = server.accept()
    digest = hashlib.sha256()
    total = 0
    while True:
        chunk = connection.recv(65536)
        if not chunk:
            break
        digest.update(chunk)
        total += len(chunk)
    say(total, digest.hexdigest())


def udp_silent():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    say(s.getsockname()[1])
    sys.stdin.read()


def main(argv):
    mode = argv[1]
    if mode == "clients":
        clients(int(argv[2]), int(argv[3]))
    elif mode == "send":
        send(int(argv[2]), int(argv[3]), int(argv[4]))
    elif mode == "serve-close":
        serve_close(argv[2])
    elif mode == "sink":
        sink()
    elif mode == "udp-silent":
        udp_silent()
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main(sys.argv)
