#!/usr/bin/env python3
"""Writes the documents the document benchmarks read: a catalog-like JSON
document (50 MB by default), 10k small JSON documents (one per line) and an
8 MB property list. Deterministic, so every run measures the same bytes.
Usage: gen_bench_docs.py <folder> [catalog MB] [plist MB]"""
import json
import plistlib
import random
import sys


def catalog_item(rng, i):
    return {
        "id": i,
        "name": "Item %d \u00e9\U0001F600" % i,
        "version": "%d.%d.%d" % (i % 7, i % 13, i % 100),
        "price": round(rng.random() * 1000, 2),
        "size": rng.randrange(1, 1 << 40),
        "tags": ["game", "dlc" if i % 3 else "base", "region-%d" % (i % 9)],
        "available": i % 3 != 0,
        "parent": None,
        "description": "A line of text with \"quotes\", a tab\t and a path C:\\games\\%d." % i,
        "files": [
            {"path": "data/%d/part%d.bin" % (i, n), "bytes": rng.randrange(1, 1 << 30),
             "sha256": "%064x" % rng.getrandbits(256)}
            for n in range(i % 3 + 1)
        ],
    }


def small_document(rng, i):
    return {
        "request": i,
        "status": "ok" if i % 10 else "retry",
        "session": "%032x" % rng.getrandbits(128),
        "progress": {"done": rng.randrange(0, 1 << 20), "total": 1 << 20, "rate": rng.random()},
        "items": [{"id": rng.randrange(1, 10**9), "name": "entry %d" % n, "enabled": n % 2 == 0}
                  for n in range(i % 8 + 1)],
        "message": None if i % 4 else "Please wait\u2026",
    }


def main():
    folder = sys.argv[1]
    catalog_mb = float(sys.argv[2]) if len(sys.argv) > 2 else 50
    plist_mb = float(sys.argv[3]) if len(sys.argv) > 3 else 8
    rng = random.Random(15)

    parts, size, i = [], 0, 0
    while size < catalog_mb * (1 << 20):
        text = json.dumps(catalog_item(rng, i), separators=(",", ":"))
        parts.append(text)
        size += len(text) + 1
        i += 1
    with open(folder + "/catalog.json", "w") as f:
        f.write('{"catalog":{"version":3,"items":[' + ",".join(parts) + "]}}")

    with open(folder + "/small.jsonl", "w") as f:
        for i in range(10000):
            f.write(json.dumps(small_document(rng, i), separators=(",", ":")) + "\n")

    items, size, i = [], 0, 0
    while size < plist_mb * (1 << 20):
        items.append({"name": "Item %d & more" % i, "size": i * 37, "ratio": i % 1000 + 0.25,
                      "enabled": i % 2 == 1, "tags": ["a", "b%d" % (i % 5)]})
        size += 305
        i += 1
    with open(folder + "/catalog.plist", "wb") as f:
        plistlib.dump({"items": items}, f)


if __name__ == "__main__":
    main()
