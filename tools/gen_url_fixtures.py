#!/usr/bin/env python3
"""Writes the URL fixture tables under tests/core/data/ from Python's
urllib.parse, an independent implementation of RFC 3986 resolution and
percent coding.

url_join.tsv     base, relative, urljoin(base, relative)  (paths only)
url_quote.tsv    hex of input bytes, quote(input, safe="@*-_./:\\")
url_unquote.tsv  hex of input text, hex of unquote_to_bytes(input) or FAIL
                 when the result holds a NUL byte (our decoder refuses %00)

Run from the repository root: python3 tools/gen_url_fixtures.py
"""
import os
import random
from urllib.parse import quote_from_bytes, unquote_to_bytes, urljoin

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "core", "data")
rng = random.Random(20261216)

WORDS = ["a", "b", "c", "dir", "x1", "f.txt", "g-h", "k_9"]


def base_url():
    n = rng.randint(0, 4)
    path = "/".join(rng.choice(WORDS) for _ in range(n))
    host = rng.choice(["h", "example.com", "h:8080"])
    url = "http://%s/%s" % (host, path)
    if n > 0 and rng.random() < 0.4:
        url += "/"
    return url


def relative_url():
    # No empty segments, no query, no ";", and the last segment is never a
    # dot segment: the cases where both sides follow RFC 3986 literally.
    n = rng.randint(1, 5)
    segs = [rng.choice(WORDS + ["..", ".", "..", "."]) for _ in range(n - 1)]
    segs.append(rng.choice(WORDS))
    rel = "/".join(segs)
    r = rng.random()
    if r < 0.2:
        rel = "/" + rel
    elif r < 0.35:
        rel += "/"
    return rel


def main():
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "url_join.tsv"), "w") as f:
        for _ in range(1000):
            b, r = base_url(), relative_url()
            f.write("%s\t%s\t%s\n" % (b, r, urljoin(b, r)))

    with open(os.path.join(OUT, "url_quote.tsv"), "w") as f:
        alphabet = [c for c in range(1, 256) if c != ord("~")]
        for _ in range(500):
            data = bytes(rng.choice(alphabet) for _ in range(rng.randint(0, 40)))
            f.write("%s\t%s\n" % (data.hex(), quote_from_bytes(data, safe="@*-_./:\\")))

    with open(os.path.join(OUT, "url_unquote.tsv"), "w") as f:
        chars = "%%%%0123456789abcdefABCDEFxyz+ /G\xe9"
        for _ in range(500):
            text = "".join(rng.choice(chars) for _ in range(rng.randint(0, 40)))
            raw = text.encode("latin-1")
            out = unquote_to_bytes(raw)
            f.write("%s\t%s\n" % (raw.hex(), "FAIL" if b"\0" in out else out.hex()))


if __name__ == "__main__":
    main()
