#!/usr/bin/python3
"""Version trees for the repository's end-to-end tests, and the listing that
compares an installed tree with one of them.

  repository_trees.py make OUT
      OUT/v1 and OUT/v2: files of several sizes, an empty file, a read-only
      file, a folder six deep, a file link and a folder link; v2 drops two
      files, adds two, changes about 5 % of the bytes of the large file
      (in a few runs) and keeps the others as they were.
  repository_trees.py list ROOT [--skip NAME]...
      one line per entry below ROOT, sorted: relative name, type, size,
      permission bits, mtime in nanoseconds, SHA-256 of a file's bytes or a
      link's target resolved against ROOT ("->" and the relative name).
      NAME (repeatable) leaves that relative name out.
"""
import hashlib
import os
import random
import sys

MTIME = 1_700_000_000_000_000_000


def write(path, data, mtime_ns, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)
    os.utime(path, ns=(mtime_ns, mtime_ns))


def noise(seed, n):
    rng = random.Random(seed)
    return bytes(rng.getrandbits(8) for _ in range(n))


def make(out):
    v1, v2 = os.path.join(out, "v1"), os.path.join(out, "v2")
    big = noise(1, 700_000)
    # About 5 % of the bytes changed, in runs the deltas can find.
    changed = bytearray(big)
    rng = random.Random(2)
    for start in (10_000, 180_000, 333_333, 520_000, 690_000):
        run = noise(rng.randrange(1 << 30), 7_000)
        changed[start:start + len(run)] = run
    changed = bytes(changed[:700_000])
    shared = {
        "empty.txt": (b"", 0o644),
        "small.txt": (b"small file\n" * 9, 0o644),
        "data/mid.bin": (noise(3, 70_001), 0o644),
        "deep/a/b/c/d/e/leaf.txt": (b"deep leaf\n", 0o644),
        "ro.cfg": (b"key=value\n", 0o444),
    }
    for tree in (v1, v2):
        os.makedirs(tree)
        for i, (name, (data, mode)) in enumerate(sorted(shared.items())):
            write(os.path.join(tree, name), data, MTIME + i * 1_000_000_000, mode)
        os.symlink("data/big.bin", os.path.join(tree, "latest"))
        os.makedirs(os.path.join(tree, "links"))
        os.symlink("../deep/a/", os.path.join(tree, "links", "deep"))
    write(os.path.join(v1, "data/big.bin"), big, MTIME + 100_000_000_000)
    write(os.path.join(v1, "dropped.txt"), b"only in v1\n" * 300, MTIME + 101_000_000_000)
    write(os.path.join(v1, "deep/a/b/gone/old.bin"), noise(4, 5_000), MTIME + 102_000_000_000)
    write(os.path.join(v2, "data/big.bin"), changed, MTIME + 200_000_000_000)
    write(os.path.join(v2, "added.txt"), b"new in v2\n" * 500, MTIME + 201_000_000_000)
    write(os.path.join(v2, "deep/a/b/c/new.bin"), noise(5, 90_000), MTIME + 202_000_000_000)
    # The folders' times follow their content, which the listing leaves out.


def listing(root, skip):
    lines = []
    root = os.path.abspath(root)
    for folder, dirs, files in os.walk(root):
        for name in sorted(dirs + files):
            full = os.path.join(folder, name)
            rel = os.path.relpath(full, root)
            if rel in skip:
                continue
            st = os.lstat(full)
            mode = "%o" % (st.st_mode & 0o7777)
            if os.path.islink(full):
                target = os.readlink(full)
                resolved = os.path.normpath(os.path.join(folder, target))
                lines.append("%s link -> %s" % (rel, os.path.relpath(resolved, root)))
            elif os.path.isdir(full):
                lines.append("%s dir" % rel)
            else:
                with open(full, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
                lines.append("%s file %d %s %d %s" % (rel, st.st_size, mode, st.st_mtime_ns,
                                                      digest))
        dirs[:] = [d for d in dirs if not os.path.islink(os.path.join(folder, d))]
    return sorted(lines)


def main(argv):
    if len(argv) >= 3 and argv[1] == "make":
        make(argv[2])
        return 0
    if len(argv) >= 3 and argv[1] == "list":
        skip = set()
        rest = argv[3:]
        while len(rest) >= 2 and rest[0] == "--skip":
            skip.add(rest[1])
            rest = rest[2:]
        if rest:
            print("unknown arguments: %s" % " ".join(rest), file=sys.stderr)
            return 2
        print("\n".join(listing(argv[2], skip)))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
