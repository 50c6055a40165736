#!/usr/bin/python3
"""A stand-in for the other process of a notification end point.

  endpoint_peer.py serve PORTFILE LOGFILE SCRIPT
      Listens on 127.0.0.1 (any port, written to PORTFILE) and answers each
      GET /<id> with an endless chunked body of RC4-encrypted JSON messages
      (key: the id, one keystream for the whole answer), as SCRIPT says:
        pairs    one message per (type, name) pair of PAIRS below
        garbage  a good message, bytes that are no JSON, another message
        big      a message of 2 MiB, then a small one
        quiet    nothing
      Each request line and its EndPoint-ID / EndPoint-URL headers are
      appended to LOGFILE. The answer stays open until the client leaves.
  endpoint_peer.py noread URL PEERID
      Asks URL for its stream and never reads the answer.
  endpoint_peer.py decode FILE KEY
      Reads a raw chunked capture (curl --raw), decrypts every chunk with
      one keystream and prints each message's JSON on a line of its own;
      exit 1 when the framing or a message is broken.
"""
import json
import os
import socket
import sys
import threading
import time

from Cryptodome.Cipher import ARC4

PAIRS = [
    ("Task", "Cancel"),
    ("Workflow", "Cancel"),
    ("TASK", "pause"),
    ("NotificationEndPoint", "KeepAlive"),
    ("WorkflowRun", "Start"),
    ("Foo", "Bar"),
    ("webgetconnection", "credentialresponse"),
    ("Peer", "Done"),
]


def message(index, kind, name, arguments=None):
    body = {"id": str(index), "type": kind, "notification": name, "sender": "peer" + str(index)}
    if arguments is not None:
        body["arguments"] = arguments
    return json.dumps(body).encode()


def chunk(cipher, data):
    return b"%x\r\n" % len(data) + cipher.encrypt(data) + b"\r\n"


def script_chunks(script, cipher):
    if script == "pairs":
        for index, (kind, name) in enumerate(PAIRS):
            yield chunk(cipher, message(index, kind, name, {"step": index}))
    elif script == "garbage":
        yield chunk(cipher, message(0, "Peer", "Before"))
        yield chunk(cipher, b'{"type": "Peer", "notification": ]]] not json')
        yield chunk(cipher, message(2, "Peer", "After"))
    elif script == "big":
        yield chunk(cipher, message(0, "Peer", "Big", {"text": "x" * (2 * 1024 * 1024)}))
        yield chunk(cipher, message(1, "Peer", "After"))


def serve_client(connection, logfile, script):
    data = b""
    while b"\r\n\r\n" not in data:
        more = connection.recv(4096)
        if not more:
            connection.close()
            return
        data += more
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    path = head[0].split(" ")[1] if len(head[0].split(" ")) > 1 else "/"
    headers = {}
    for line in head[1:]:
        if ":" in line:
            key, value = line.split(":", 1)
            headers[key.strip().lower()] = value.strip()
    with open(logfile, "a") as log:
        log.write("%s id=%s url=%s\n" % (head[0], headers.get("endpoint-id", ""),
                                         headers.get("endpoint-url", "")))
    key = path.rsplit("/", 1)[-1].encode()
    cipher = ARC4.new(key)
    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                       b"Transfer-Encoding: chunked\r\nEndPoint-ID: fakepeer\r\n\r\n")
    try:
        for piece in script_chunks(script, cipher):
            connection.sendall(piece)
        # Held open: the exchange never ends on its own.
        while connection.recv(4096):
            pass
    except OSError:
        pass
    connection.close()


def serve(portfile, logfile, script):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    with open(portfile + ".tmp", "w") as out:
        out.write(str(listener.getsockname()[1]))
    os.rename(portfile + ".tmp", portfile)
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=serve_client, args=(connection, logfile, script),
                         daemon=True).start()


def noread(url, peerid):
    rest = url.split("://", 1)[1]
    hostport, path = rest.split("/", 1)
    host, port = hostport.split(":")
    connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # A small receive buffer: the sender's side fills soon.
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    connection.connect((host, int(port)))
    connection.sendall(("GET /%s HTTP/1.1\r\nHost: %s\r\nEndPoint-ID: %s\r\n\r\n" %
                        (path, hostport, peerid)).encode())
    print("sent", flush=True)
    while True:
        time.sleep(1)


def decode(path, key):
    data = open(path, "rb").read()
    # Headers are absent from a --raw body capture; skip them if present.
    if data.startswith(b"HTTP/"):
        data = data.split(b"\r\n\r\n", 1)[1]
    cipher = ARC4.new(key.encode())
    position = 0
    while position < len(data):
        end = data.find(b"\r\n", position)
        if end < 0:
            break  # a chunk still on its way
        size = int(data[position:end], 16)
        start = end + 2
        if start + size + 2 > len(data):
            break
        if data[start + size:start + size + 2] != b"\r\n":
            print("bad chunk end at %d" % (start + size), file=sys.stderr)
            return 1
        text = cipher.decrypt(data[start:start + size])
        print(json.dumps(json.loads(text), sort_keys=True))
        position = start + size + 2
    return 0


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "serve":
        serve(sys.argv[2], sys.argv[3], sys.argv[4])
    elif len(sys.argv) == 4 and sys.argv[1] == "noread":
        noread(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 4 and sys.argv[1] == "decode":
        return decode(sys.argv[2], sys.argv[3])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
