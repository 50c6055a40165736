#!/usr/bin/env python3
"""Writes a metafile (the content server's description of one version) and,
beside it, what an independent reading of it must find.

The content stream is the files in list order, each followed by its pad of
zero bytes; piece i covers bytes [i * size, (i + 1) * size), zeros past the
end. Each file's bytes are made from its name, so the digests are real:
hashlib computes them here, from the stream, without the C++ code.

  gen_metafile.py --files 250 --piece-size 4096 --algorithm sha256 \
      --out meta.json --expect expect.json
  gen_metafile.py --files 100000 --fake-digests --out big.json   (benchmarks)

expect.json: totalLength, totalPadding, pieceHex (lower-case hex of each
digest), files (name, offset, size, pad) and probes: stream offsets with
the index of the file that lookup by offset must give (the first file that
starts at the offset or ends, pad included, after it; -1 for none).
"""
import argparse
import base64
import hashlib
import json
import random


def file_bytes(name, size):
    seed = hashlib.sha256(name.encode()).digest()
    reps = size // len(seed) + 1
    return (seed * reps)[:size]


def make_entries(rng, count, piece_size, align, max_size):
    entries = []
    for i in range(count):
        # Every seventh file is empty; names share folders and mix case.
        size = 0 if i % 7 == 3 else rng.randint(1, max_size)
        name = "Data/Part%02d/file_%05d.bin" % (i % 13, i)
        entry = {"name": name, "size": size, "mtime": 1700000000 + i, "attr": 0}
        pad = 0
        if align:
            pad = (-size) % piece_size
        elif i % 5 == 1:
            pad = -1  # chosen below, once the file's end is known
        entry["pad"] = pad
        entries.append(entry)
    # Pads without alignment: up to the rest of the piece the file ends in.
    offset = 0
    for e in entries:
        offset += e["size"]
        if e["pad"] == -1:
            room = (-offset) % piece_size
            e["pad"] = rng.randint(0, room) if room > 0 else 0
        offset += e["pad"]
    return entries


def stream_of(entries):
    parts = []
    for e in entries:
        parts.append(file_bytes(e["name"], e["size"]))
        parts.append(b"\0" * e["pad"])
    return b"".join(parts)


def find_by_offset(entries, offsets, offset):
    for i, e in enumerate(entries):
        start = offsets[i]
        if start == offset or start + e["size"] + e["pad"] > offset:
            return i
    return -1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=250)
    ap.add_argument("--piece-size", type=int, default=4096)
    ap.add_argument("--algorithm", default="sha256")
    ap.add_argument("--max-size", type=int, default=20000)
    ap.add_argument("--align", action="store_true")
    ap.add_argument("--fake-digests", action="store_true")
    ap.add_argument("--seed", type=int, default=26)
    ap.add_argument("--out", required=True)
    ap.add_argument("--expect")
    args = ap.parse_args()

    rng = random.Random(args.seed)
    size = args.piece_size
    entries = make_entries(rng, args.files, size, args.align, args.max_size)
    total = sum(e["size"] + e["pad"] for e in entries)
    count = (total + size - 1) // size
    digest_size = hashlib.new(args.algorithm).digest_size
    digests = []
    if args.fake_digests:
        digests = [rng.randbytes(digest_size) for _ in range(count)]
    else:
        stream = stream_of(entries)
        for i in range(count):
            piece = stream[i * size:(i + 1) * size]
            piece += b"\0" * (size - len(piece))
            digests.append(hashlib.new(args.algorithm, piece).digest())
    doc = {
        "id": "v%d" % args.seed,
        "files": entries,
        "pieces": {
            "size": size,
            "algorithm": args.algorithm,
            "digests": [base64.b64encode(d).decode() for d in digests],
        },
        "masks": {"first": base64.b64encode(b"\x80" + b"\0" * ((count - 1) // 8)).decode()},
    }
    with open(args.out, "w") as f:
        json.dump(doc, f)

    if args.expect:
        offsets, at = [], 0
        for e in entries:
            offsets.append(at)
            at += e["size"] + e["pad"]
        probes = set([0, total, total + 1, max(total - 1, 0)])
        for i, e in enumerate(entries):
            probes.update([offsets[i], offsets[i] + e["size"], max(offsets[i] - 1, 0)])
            if e["size"] > 1:
                probes.add(offsets[i] + rng.randrange(e["size"]))
        expect = {
            "totalLength": sum(e["size"] for e in entries),
            "totalPadding": sum(e["pad"] for e in entries),
            "pieceHex": [d.hex() for d in digests],
            "files": [{"name": e["name"], "offset": offsets[i], "size": e["size"],
                       "pad": e["pad"]} for i, e in enumerate(entries)],
            "probes": [{"offset": o, "file": find_by_offset(entries, offsets, o)}
                       for o in sorted(probes)],
        }
        with open(args.expect, "w") as f:
            json.dump(expect, f)


if __name__ == "__main__":
    main()
