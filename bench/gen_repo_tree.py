#!/usr/bin/env python3
"""Two version trees for the repository benchmarks, the same for a given
seed, size and count:

  gen_repo_tree.py OUT [--size-mb 1024] [--files 5000] [--seed 1]

OUT/v1: about SIZE_MB MiB in about FILES files: a few large files holding
half of the bytes, some of a few MiB, many small ones, a few empty files,
some symbolic links (to files and to a folder), folders up to five deep.
OUT/v2: v1 with about 5 % of the bytes changed, spread over many files
(blocks rewritten inside large files, a few insertions that shift what
follows, small files rewritten whole), 1 % of the files dropped and as many
added. Unchanged files of v2 are hard links to v1's. Bytes are random, so
nothing compresses and every change is real. Every file of v1 carries one
fixed time and every file v2 changes or adds a later one, so a changed file
never keeps both its size and its time (rsync's quick check would skip it).
"""
import argparse
import os
import random
import shutil

BLOCK = 1 << 20
# The times of v1's files and of the files v2 changes or adds.
V1_TIME = 1600000000
V2_TIME = V1_TIME + 86400


def write_random(path, size, rng, stamp=V1_TIME):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, BLOCK)
            f.write(rng.randbytes(n))
            left -= n
    os.utime(path, (stamp, stamp))


def folders(rng, count):
    """A handful of nested folders: the root, then up to five deep."""
    names = ["data", "bin", "assets", "maps", "sound", "video", "locale", "lib", "shaders", "ui"]
    out = [""]
    while len(out) < count:
        parent = rng.choice(out)
        if parent.count("/") >= 4:
            continue
        child = (parent + "/" if parent else "") + "%s%d" % (rng.choice(names), len(out))
        out.append(child)
    return out


def plan_sizes(rng, total, files):
    """Sizes summing to about total: 4 large files with half of the bytes,
    2 % of the files of 1 to 8 MiB, 1 % empty, the rest small (log-uniform
    up to 256 KiB) filling what is left."""
    large = max(1, min(4, files // 50))
    medium = max(1, files * 2 // 100)
    empty = max(1, files // 100)
    small = max(1, files - large - medium - empty)
    sizes = []
    half = total // 2
    for i in range(large):
        sizes.append(half // large)
    budget = total - half
    med = [rng.randrange(BLOCK, 8 * BLOCK) for _ in range(medium)]
    small_sizes = [int(2 ** rng.uniform(6, 18)) for _ in range(small)]
    rest = budget - sum(small_sizes)
    if rest < 0:
        scale = budget / sum(small_sizes) / 2
        small_sizes = [max(1, int(s * scale)) for s in small_sizes]
        rest = budget - sum(small_sizes)
    scale = rest / sum(med)
    sizes += [max(1, int(m * scale)) for m in med]
    sizes += small_sizes + [0] * empty
    rng.shuffle(sizes)
    return sizes


def make_v1(root, size, files, rng):
    dirs = folders(rng, max(8, files // 150))
    entries = []
    for i, n in enumerate(plan_sizes(rng, size, files)):
        d = rng.choice(dirs)
        rel = (d + "/" if d else "") + "f%05d.bin" % i
        write_random(os.path.join(root, rel), n, rng)
        entries.append(rel)
    # Links: to files in other folders and to one folder, all relative.
    for i in range(max(2, files // 500)):
        target = rng.choice(entries)
        d = rng.choice(dirs)
        link = os.path.join(root, d, "link%03d" % i)
        os.makedirs(os.path.dirname(link), exist_ok=True)
        os.symlink(os.path.relpath(os.path.join(root, target), os.path.dirname(link)), link)
    sub = [d for d in dirs if d]
    if sub:
        os.symlink(os.path.relpath(os.path.join(root, sub[0]), root), os.path.join(root, "folderlink"))
    return entries


def make_v2(v1, v2, entries, size, rng):
    """Hard links to v1 for every file, then the changes written as new
    files (a link is broken before it is changed, so v1 stays whole)."""
    for folder, dirs, names in os.walk(v1):
        rel = os.path.relpath(folder, v1)
        os.makedirs(os.path.join(v2, rel), exist_ok=True)
        for name in names + [d for d in dirs if os.path.islink(os.path.join(folder, d))]:
            src, dst = os.path.join(folder, name), os.path.join(v2, rel, name)
            if os.path.islink(src):
                os.symlink(os.readlink(src), dst)
            else:
                os.link(src, dst)
    linked = set()
    for folder, _, names in os.walk(v1):
        for name in names:
            p = os.path.join(folder, name)
            if os.path.islink(p):
                linked.add(os.path.normpath(os.path.join(folder, os.readlink(p))))
    files = [e for e in entries if os.path.getsize(os.path.join(v1, e)) > 0]
    target = size * 5 // 100
    changed = 0
    # Half of the change: blocks of 4 to 64 KiB rewritten, and a few inserted,
    # inside files over 1 MiB.
    big = [e for e in files if os.path.getsize(os.path.join(v1, e)) > BLOCK]
    while changed < target // 2 and big:
        e = rng.choice(big)
        path = os.path.join(v2, e)
        data = bytearray(open(path, "rb").read())
        for _ in range(rng.randrange(4, 16)):
            n = rng.randrange(4096, 65536)
            at = rng.randrange(0, max(1, len(data) - n))
            if rng.random() < 0.1:
                data[at:at] = rng.randbytes(n)
            else:
                data[at:at + n] = rng.randbytes(n)
            changed += n
        os.unlink(path)
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (V2_TIME, V2_TIME))
    # The other half: small files rewritten whole.
    small = [e for e in files if os.path.getsize(os.path.join(v1, e)) <= BLOCK]
    rng.shuffle(small)
    for e in small:
        if changed >= target:
            break
        path = os.path.join(v2, e)
        n = os.path.getsize(path)
        os.unlink(path)
        write_random(path, n, rng, V2_TIME)
        changed += n
    # 1 % dropped (never a link's target), as many added.
    drop = [e for e in small if os.path.join(v1, e) not in linked]
    for e in rng.sample(drop, min(len(drop), max(1, len(entries) // 100))):
        if os.path.exists(os.path.join(v2, e)):
            os.unlink(os.path.join(v2, e))
    dirs = sorted({os.path.dirname(e) for e in entries})
    for i in range(max(1, len(entries) // 100)):
        d = rng.choice(dirs)
        write_random(os.path.join(v2, d, "new%04d.bin" % i), int(2 ** rng.uniform(6, 18)), rng,
                     V2_TIME)
    return changed


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("out")
    ap.add_argument("--size-mb", type=int, default=1024)
    ap.add_argument("--files", type=int, default=5000)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    v1, v2 = os.path.join(args.out, "v1"), os.path.join(args.out, "v2")
    for d in (v1, v2):
        if os.path.exists(d):
            shutil.rmtree(d)
    os.makedirs(v1)
    size = args.size_mb * BLOCK
    entries = make_v1(v1, size, args.files, rng)
    changed = make_v2(v1, v2, entries, size, rng)
    print("v1: %d files, %d MiB; v2: %d MiB changed" % (len(entries), args.size_mb, changed >> 20))


if __name__ == "__main__":
    main()
