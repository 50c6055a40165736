#!/usr/bin/python3
"""The demo's content: the demo program's trees for versions 1.0 and 2.0,
published and signed for the content server.

  content.py trees OUT                 OUT/1.0 and OUT/2.0 (the program trees)
  content.py publish OUT --base-url URL --key KEY --chain PEM
                                        OUT/trees, OUT/site (what nginx serves:
                                        alias-1.0.json, alias-2.0.json and the
                                        rest of tools/publish/publish.py's output)
  content.py alias OUT VERSION          OUT/site/alias.json = that version's alias

Both trees come from fixed seeds, so the bytes are the same on every machine.
2.0 edits a few files in place, renames one and adds one, so an update from
1.0 is a handful of small deltas.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PUBLISH = os.path.join(HERE, "..", "publish", "publish.py")
REPOSITORY = "demo"
# Every file gets this modification time, so both trees publish the same way
# wherever they are made.
MTIME = 1767225600  # 2026-01-01 00:00 UTC
DATA_FILES = 16
DATA_SIZE = 1200 * 1024  # about 19 MB of data in all

APP_SCRIPT = """#!/bin/sh
# The demo program: says which version runs and notes that line beside itself.
version=%s
here=$(cd "$(dirname "$0")" && pwd)
line="Demo App $version is running"
echo "$line"
echo "$line" >"$here/last-run.txt"
"""


def data_bytes(index):
    return random.Random(1000 + index).randbytes(DATA_SIZE)


def text_lines(seed, count):
    rng = random.Random(seed)
    words = ["launcher", "piece", "delta", "catalog", "alias", "window", "skin", "progress",
             "install", "update", "content", "server", "signature", "tree", "version"]
    return "".join(" ".join(rng.choice(words) for _ in range(10)) + "\n" for _ in range(count))


def tree_files(version):
    """name -> bytes of the program tree at version "1.0" or "2.0"."""
    files = {"bin/demo-app.sh": (APP_SCRIPT % version).encode()}
    files["README.txt"] = ("Demo App %s\n\nA program the demo launcher installs and starts.\n"
                           % version).encode()
    files["LICENSE.txt"] = b"Demo content: free to copy.\n"
    files["docs/changes.txt"] = b"1.0: first release\n"
    for i in range(1, 11):
        files["docs/guide-%02d.txt" % i] = text_lines(i, 200).encode()
    for i in range(1, 7):
        files["lib/module-%d.conf" % i] = ("[module%d]\nenabled = true\nlevel = %d\n"
                                           % (i, i)).encode()
    for i in range(DATA_FILES):
        files["data/block-%02d.bin" % i] = data_bytes(i)
    if version == "2.0":
        files["docs/changes.txt"] += b"2.0: faster start, a new guide\n"
        files["lib/module-3.conf"] = files["lib/module-3.conf"].replace(b"level = 3", b"level = 4")
        block = bytearray(files["data/block-05.bin"])
        block[500000:500016] = b"demo 2.0 patched"
        files["data/block-05.bin"] = bytes(block)
        files["docs/guide-intro.txt"] = files.pop("docs/guide-05.txt")
        files["docs/whats-new.txt"] = b"What is new in 2.0: see changes.txt.\n"
    return files


def write_tree(root, version):
    for name, data in tree_files(version).items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (MTIME, MTIME))


def make_trees(out):
    for version in ("1.0", "2.0"):
        root = os.path.join(out, version)
        if os.path.isdir(root):
            shutil.rmtree(root)
        write_tree(root, version)


def publish(args):
    out = os.path.abspath(args.out)
    trees = os.path.join(out, "trees")
    site = os.path.join(out, "site")
    make_trees(trees)
    if os.path.isdir(site):
        shutil.rmtree(site)
    sign = ["--sign-key", args.key, "--sign-chain", args.chain]
    common = ["--base-url", args.base_url, "--repository", REPOSITORY, "--pads", "align",
              "--piece-size", str(256 * 1024), "--whole-seconds"] + sign
    # Both versions with their deltas; the alias naming 1.0 comes from a
    # publish of 1.0 alone, so both aliases are signed by publish.py itself.
    subprocess.run([PUBLISH, "publish", "--out", site, "--alias-name",
                    "alias-2.0.json", "--version", "1.0=" + os.path.join(trees, "1.0"),
                    "--version", "2.0=" + os.path.join(trees, "2.0")] + common, check=True)
    first = os.path.join(out, "publish-1.0")
    if os.path.isdir(first):
        shutil.rmtree(first)
    subprocess.run([PUBLISH, "publish", "--out", first, "--alias-name",
                    "alias-1.0.json", "--version", "1.0=" + os.path.join(trees, "1.0"),
                    "--no-deltas"] + common, check=True)
    shutil.copyfile(os.path.join(first, "alias-1.0.json"), os.path.join(site, "alias-1.0.json"))
    shutil.rmtree(first)
    set_alias(out, "1.0")
    return 0


def set_alias(out, version):
    site = os.path.join(os.path.abspath(out), "site")
    source = os.path.join(site, "alias-%s.json" % version)
    if not os.path.isfile(source):
        sys.stderr.write("content.py: no published alias for %s\n" % version)
        return 2
    tmp = os.path.join(site, ".alias.json.tmp")
    shutil.copyfile(source, tmp)
    os.replace(tmp, os.path.join(site, "alias.json"))
    return 0


def main(argv):
    p = argparse.ArgumentParser(description="demo content")
    sub = p.add_subparsers(dest="command", required=True)
    t = sub.add_parser("trees")
    t.add_argument("out")
    q = sub.add_parser("publish")
    q.add_argument("out")
    q.add_argument("--base-url", required=True)
    q.add_argument("--key", required=True)
    q.add_argument("--chain", required=True)
    a = sub.add_parser("alias")
    a.add_argument("out")
    a.add_argument("version", choices=["1.0", "2.0"])
    args = p.parse_args(argv)
    if args.command == "trees":
        make_trees(args.out)
        return 0
    if args.command == "publish":
        return publish(args)
    return set_alias(args.out, args.version)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
