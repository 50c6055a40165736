#!/usr/bin/python3
"""tools/publish/publish.py against independent peers: two published versions of a
generated tree are rebuilt here from their pieces and compared with the
trees; the self-check must pass on sound output and catch each damage; each
switch that breaks a client rule must break exactly that rule; signed
documents verify with python3-jwt and openssl; nginx serves the output and
answers a byte range with 206."""
import base64
import hashlib
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import zlib

SOURCE = os.environ.get("HOST_SOURCE_DIR",
                        os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(
                            __file__)))))
PUBLISH = os.path.join(SOURCE, "tools", "publish", "publish.py")
TMP_ROOT = os.environ.get("HOST_TEST_TMP", tempfile.gettempdir())
NGINX = "/usr/sbin/nginx"
HASHES = {"SHA1": "sha1", "SHA256": "sha256", "SHA512": "sha512"}


def run(args, check=False):
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if check and result.returncode != 0:
        raise AssertionError("%s failed: %s%s" % (args, result.stdout, result.stderr))
    return result


def publish(out, versions, *extra, base="http://127.0.0.1:1/"):
    args = ["/usr/bin/python3", PUBLISH, "publish", "--out", out, "--base-url", base,
            "--repository", "game"]
    for vid, tree in versions:
        args += ["--version", "%s=%s" % (vid, tree)]
    return run(args + list(extra))


def self_check(out, *extra):
    result = run(["/usr/bin/python3", PUBLISH, "check", out] + list(extra))
    rules = {line.split()[1] for line in result.stdout.splitlines() if line.startswith("FAIL ")}
    return result.returncode, rules, result.stdout


def write(path, data, mtime_ns=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mtime_ns is not None:
        os.utime(path, ns=(mtime_ns, mtime_ns))


def noise(seed, n):
    out, block = bytearray(), hashlib.sha256(str(seed).encode()).digest()
    while len(out) < n:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:n])


def make_trees(root):
    """v1 and v2: a file spanning pieces (edited and grown in v2), zero
    files, an empty file, a read-only file, a UTF-8 name, links to a file
    and a folder, a dropped and an added file."""
    v1, v2 = os.path.join(root, "v1"), os.path.join(root, "v2")
    big = noise(1, 14000)
    for tree in (v1, v2):
        write(os.path.join(tree, "empty.txt"), b"", 1_600_000_000_250_000_000)
        write(os.path.join(tree, "zeros.bin"), bytes(9000), 1_600_000_001_000_000_000)
        write(os.path.join(tree, "docs/readme.md"), b"# readme\n" * 40, 1_600_000_002_500_000_000)
        write(os.path.join(tree, "ro.cfg"), b"key=value\n", 1_600_000_003_000_000_000)
        write(os.path.join(tree, "docs", "\u00e9t\u00e9.txt"), b"UTF-8 name\n",
              1_600_000_003_100_000_000)
        os.chmod(os.path.join(tree, "ro.cfg"), 0o444)
        os.makedirs(os.path.join(tree, "sub"))
        os.symlink("data/big.bin", os.path.join(tree, "latest"))
        os.symlink("../docs", os.path.join(tree, "sub", "docs"))
    write(os.path.join(v1, "data/big.bin"), big, 1_600_000_004_000_000_000)
    write(os.path.join(v1, "data/old.txt"), b"dropped in v2\n", 1_600_000_005_000_000_000)
    edited = big[:5000] + b"EDITED" * 10 + big[5060:] + noise(2, 3000)
    write(os.path.join(v2, "data/big.bin"), edited, 1_600_000_006_000_000_000)
    write(os.path.join(v2, "data/new.bin"), noise(3, 700), 1_600_000_007_000_000_000)
    return v1, v2


def document(path):
    """A document's JSON, from plain JSON or a compact JWS's payload."""
    with open(path, "rb") as f:
        text = f.read().strip()
    if not text.startswith(b"{"):
        payload = text.split(b".")[1]
        text = base64.urlsafe_b64decode(payload + b"=" * (-len(payload) % 4))
    return json.loads(text)


def delta_source(delta):
    """SourceIndex and Count from a delta's window header: after the
    indicator byte, seven integers, then the two."""
    values, at = [], 1
    while len(values) < 9:
        value = 0
        while True:
            byte = delta[at]
            at += 1
            value = (value << 7) | (byte & 0x7F)
            if not byte & 0x80:
                break
        values.append(value)
    assert delta[0] & 0x08
    return values[7], values[8]


def asked_deltas(out, old_tree, new_tree):
    """Hex digests of the 2.0 pieces the client asks deltas for: those an
    old tree does not hold, each run's bytes read from the file of that name
    at that offset."""
    meta = document(os.path.join(out, "2.0", "metafile.json"))
    size = meta["pieces"]["size"]
    digests = [base64.b64decode(d).hex() for d in meta["pieces"]["digests"]]
    runs, offset = [], 0
    for f in meta["files"]:
        runs.append((f["name"], offset, f["size"]))
        offset += f["size"] + f["pad"]

    def read(tree, name, at, n):
        path = os.path.join(tree, name)
        if os.path.islink(path) or not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            f.seek(at)
            data = f.read(n)
        return data if len(data) == n else None

    asked = set()
    for i, hexname in enumerate(digests):
        lo, hi = i * size, (i + 1) * size
        for name, start, n in runs:
            first, end = max(start, lo), min(start + n, hi)
            if end > first and read(old_tree, name, first - start, end - first) != \
                    read(new_tree, name, first - start, end - first):
                asked.add(hexname)
                break
    return asked


def tree_files(tree):
    out = {}
    for folder, dirs, files in os.walk(tree):
        for name in dirs + files:
            full = os.path.join(folder, name)
            if os.path.islink(full) or os.path.isfile(full):
                out[os.path.relpath(full, tree)] = full
    return out


class PublisherTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(TMP_ROOT, exist_ok=True)
        cls.tmp = tempfile.mkdtemp(prefix="publish-", dir=TMP_ROOT)
        cls.v1, cls.v2 = make_trees(cls.tmp)
        cls.versions = [("1.0", cls.v1), ("2.0", cls.v2)]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def fresh(self, name):
        path = os.path.join(self.tmp, name)
        shutil.rmtree(path, ignore_errors=True)
        return path

    def good_output(self, name, *extra):
        out = self.fresh(name)
        result = publish(out, self.versions, "--piece-size", "4096", "--pads", "align", *extra)
        self.assertEqual(0, result.returncode, result.stderr)
        return out

    def rebuild(self, out, vid, tree, compressed):
        """The version as a client would install it, computed here: the
        packed pieces back to back are the files' bytes; the tree's bytes
        with the pads, cut into pieces, hash to the digests."""
        meta = document(os.path.join(out, vid, "metafile.json"))
        pieces = meta["pieces"]
        size, algorithm = pieces["size"], HASHES[pieces["algorithm"]]
        digests = [base64.b64decode(d) for d in pieces["digests"]]
        names = [hashlib.new(algorithm, b"").digest_size * 2] * len(digests)
        self.assertTrue(all(len(d.hex()) == n for d, n in zip(digests, names)))
        runs, offset = [], 0  # stream ranges of file data
        for f in meta["files"]:
            runs.append((offset, offset + f["size"]))
            offset += f["size"] + f["pad"]
        data = b""
        for i, d in enumerate(digests):
            with open(os.path.join(out, "pieces", d.hex() + ".brevopiece"), "rb") as f:
                raw = f.read()
            if compressed:
                self.assertIn(raw[:2], (b"\x1f\x8b", b"\x78\xda"))
                raw = zlib.decompress(raw, 47)
            # A piece shared by layouts may hold more than this one's data
            # bytes; past them only zeros.
            need = sum(max(0, min(b, (i + 1) * size) - max(a, i * size)) for a, b in runs)
            self.assertGreaterEqual(len(raw), need)
            self.assertFalse(raw[need:].strip(b"\0"))
            data += raw[:need]
        stream, at, listed = b"", 0, set()
        files = tree_files(tree)
        for f in meta["files"]:
            listed.add(f["name"])
            path = files[f["name"]]
            if f.get("attr", 0) & 0x8:
                target = os.path.normpath(os.path.join(os.path.dirname(f["name"]),
                                                       os.readlink(path)))
                self.assertEqual(target + ("/" if os.path.isdir(path) else ""), f["link"])
                self.assertEqual(0, f["size"])
                continue
            with open(path, "rb") as fh:
                content = fh.read()
            self.assertEqual(content, data[at:at + f["size"]], f["name"])
            at += f["size"]
            self.assertEqual(os.stat(path).st_mtime_ns / 1e9, f["mtime"])
            self.assertEqual(0 if os.stat(path).st_mode & 0o200 else 1, f["attr"])
            stream += content + bytes(f["pad"])
        self.assertEqual(at, len(data))
        self.assertEqual(set(files), listed)
        for i, d in enumerate(digests):
            chunk = stream[i * size:(i + 1) * size]
            self.assertEqual(d, hashlib.new(algorithm, chunk + bytes(size - len(chunk))).digest())
        self.assertEqual(len(digests), -(-len(stream) // size))
        return meta

    def test_two_versions_rebuild_and_pass_the_self_check(self):
        cases = [  # pads, compression, algorithm, piece size
            ("align", "none", "SHA1", 4096),
            ("none", "zlib", "SHA256", 1000),
            ("align", "gzip", "sha512", 65536),
            ("none", "none", "SHA1", 1),
        ]
        for pads, compress, algorithm, size in cases:
            with self.subTest(pads=pads, compress=compress, algorithm=algorithm, size=size):
                out = self.fresh("versions")
                result = publish(out, self.versions, "--pads", pads, "--compress", compress,
                                 "--algorithm", algorithm, "--piece-size", str(size),
                                 "--attributes", "--mask", "data=data/*")
                self.assertEqual(0, result.returncode, result.stderr)
                code, rules, text = self_check(out)
                self.assertEqual((0, set()), (code, rules), text)
                for vid, tree in self.versions:
                    meta = self.rebuild(out, vid, tree, compress != "none")
                    offset = 0
                    for f in meta["files"]:
                        if pads == "align":
                            self.assertEqual(0, offset % size, f["name"])
                        self.assertLess(f["pad"], size)
                        offset += f["size"] + f["pad"]
                    self.check_mask(meta, "data/")
                # Every v2 piece a v1 tree does not hold has a delta from v1
                # and its twin; the pieces v1 holds elsewhere too.
                old = set(document(os.path.join(out, "1.0", "metafile.json"))["pieces"]
                          ["digests"])
                new = document(os.path.join(out, "2.0", "metafile.json"))["pieces"]["digests"]
                lacked = {base64.b64decode(d).hex() for d in new if d not in old}
                changed = asked_deltas(out, self.versions[0][1], self.versions[1][1])
                # One-byte pieces: every byte value of v2 is already in v1.
                self.assertEqual(size > 1, bool(lacked))
                self.assertTrue(changed)
                for folder, ext in (("pieces", ".brevodelta"), ("twins", ".vcdiff")):
                    path = os.path.join(out, folder, "1.0")
                    self.assertEqual({h + ext for h in changed},
                                     set(os.listdir(path)) if os.path.isdir(path) else set())
                catalog = document(os.path.join(out, "2.0", "1.0", "catalog.json"))
                self.assertEqual({"type": "httpPiece", "url": "http://127.0.0.1:1/pieces/",
                                  "pieceExtension": ".brevopiece",
                                  "deltaExtension": ".brevodelta", "source": "1.0",
                                  "flags": 4 | (2 if compress != "none" else 0)},
                                 catalog["config"]["remote"])
                self.assertEqual("http://127.0.0.1:1/2.0/metafile.json", catalog["metafile"])
                self.assertEqual({"game": "2.0"}, document(os.path.join(out, "alias.json")))

    def test_pieces_an_old_tree_holds_elsewhere_get_small_deltas(self):
        # A renamed file and a one-byte file equal to another: their pieces'
        # digests are in v1 at other indexes, and the client asks for them
        # as deltas all the same (the tree holds no file of that name).
        root = self.fresh("moved")
        m1, m2 = os.path.join(root, "m1"), os.path.join(root, "m2")
        big = noise(7, 10000)
        for tree, name in ((m1, "data/big.bin"), (m2, "archive/big.bin")):
            write(os.path.join(tree, name), big, 1_600_000_000_000_000_000)
            write(os.path.join(tree, "one.txt"), b"1", 1_600_000_000_000_000_000)
        write(os.path.join(m2, "same.txt"), b"1", 1_600_000_000_000_000_000)
        for pads in ("align", "none"):
            with self.subTest(pads=pads):
                out = os.path.join(root, "out-" + pads)
                result = publish(out, [("1.0", m1), ("2.0", m2)], "--piece-size", "4096",
                                 "--pads", pads)
                self.assertEqual(0, result.returncode, result.stderr)
                self.assertEqual((0, set()), self_check(out)[:2])
                asked = asked_deltas(out, m1, m2)
                folder = os.path.join(out, "pieces", "1.0")
                self.assertEqual({h + ".brevodelta" for h in asked}, set(os.listdir(folder)))
                old = [base64.b64decode(d).hex() for d in
                       document(os.path.join(out, "1.0", "metafile.json"))["pieces"]["digests"]]
                for h in asked:
                    with open(os.path.join(folder, h + ".brevodelta"), "rb") as f:
                        delta = f.read()
                    if h in old:
                        # The old piece copied whole, or a byte added: a few
                        # bytes, not a piece.
                        self.assertIn(delta_source(delta), [(old.index(h), 1), (old.index(h), 0)])
                        self.assertLess(len(delta), 64, h)

    def test_delta_sources_are_the_old_pieces_the_delta_copies_from(self):
        out = self.good_output("sources")
        old, new = (document(os.path.join(out, v, "metafile.json")) for v in ("1.0", "2.0"))
        size = new["pieces"]["size"]

        def spans(meta):
            """Per file name its first and last piece, bytes only."""
            out, offset = {}, 0
            for f in meta["files"]:
                if f["size"]:
                    out[f["name"]] = (offset // size, (offset + f["size"] - 1) // size)
                offset += f["size"] + f["pad"]
            return out

        def packed(digest):
            with open(os.path.join(out, "pieces", digest.hex() + ".brevopiece"), "rb") as f:
                return f.read()

        old_digests = [base64.b64decode(d) for d in old["pieces"]["digests"]]

        def decodes(twin, index, count, target):
            """xdelta3 rebuilds the target from the twin with these old
            pieces as the source."""
            source = os.path.join(self.tmp, "source")
            with open(source, "wb") as f:
                f.write(b"".join(packed(d) for d in old_digests[index:index + count]))
            result = subprocess.run(["xdelta3", "-d", "-c", "-s", source, twin],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            return result.returncode == 0 and result.stdout == target

        old_spans, new_spans = spans(old), spans(new)
        known = set(old["pieces"]["digests"])
        seen = {}
        for j, digest in enumerate(new["pieces"]["digests"]):
            if digest in known:
                continue
            names = [n for n, (a, b) in new_spans.items() if a <= j <= b]
            runs = [old_spans[n] for n in names if n in old_spans]
            first = min((a for a, _ in runs), default=0)
            end = max((b + 1 for _, b in runs), default=0)
            hexname = base64.b64decode(digest).hex()
            with open(os.path.join(out, "pieces", "1.0", hexname + ".brevodelta"), "rb") as f:
                delta = f.read()
            twin = os.path.join(out, "twins", "1.0", hexname + ".vcdiff")
            index, count = delta_source(delta)
            seen[j] = (index, count, len(delta))
            with self.subTest(piece=j, names=names, run=(index, count)):
                # Within the old pieces of the same files, and exactly
                # those the delta copies from: one piece fewer at either
                # end no longer rebuilds it.
                self.assertTrue(count == 0 or first <= index < index + count <= end)
                target = packed(base64.b64decode(digest))
                self.assertTrue(decodes(twin, index, count, target))
                if count > 0:
                    self.assertFalse(decodes(twin, index, count - 1, target))
                if count > 1:
                    self.assertFalse(decodes(twin, index + 1, count - 1, target))
        big = new_spans["data/big.bin"][0]
        # Sixty bytes edited: the delta copies the rest from the one old
        # piece at that place. The grown tail's last piece holds only new
        # bytes: it reads no old piece.
        self.assertEqual((old_spans["data/big.bin"][0] + 1, 1), seen[big + 1][:2])
        self.assertLess(seen[big + 1][2], size // 8)
        self.assertEqual(0, seen[new_spans["data/big.bin"][1]][1])
        self.assertGreaterEqual(len(seen), 3)

        # A cap of two pieces searches around the same place in the old
        # file; the deltas still decode.
        out = self.good_output("narrow", "--delta-max-source", str(2 * size))
        self.assertEqual((0, set()), self_check(out)[:2])
        edited = base64.b64decode(new["pieces"]["digests"][1]).hex()
        with open(os.path.join(out, "pieces", "1.0", edited + ".brevodelta"), "rb") as f:
            index, count = delta_source(f.read())
        self.assertEqual((1, 1), (index, count))

    def test_deltas_made_in_several_processes_are_the_same_files(self):
        one, three = self.good_output("jobs1"), self.good_output("jobs3", "--jobs", "3")
        a, b = tree_files(one), tree_files(three)
        self.assertEqual(sorted(a), sorted(b))
        self.assertTrue(any(name.endswith(".brevodelta") for name in a))
        for name in a:
            if os.path.isfile(a[name]):
                with open(a[name], "rb") as x, open(b[name], "rb") as y:
                    self.assertEqual(x.read(), y.read(), name)
        self.assertEqual((0, set()), self_check(three)[:2])

    def test_pieces_that_look_compressed_still_get_deltas(self):
        # xdelta3 guesses compressed inputs by their first bytes and would
        # run an outside decompressor on such a piece.
        root, magics = self.fresh("magic"), [b"\xfd7zXZ\x00", b"\x1f\x8b\x08", b"BZh9"]
        for version in (1, 2):
            for i, magic in enumerate(magics):
                body = noise(i, 3000) if version == 1 else noise(i, 1500) + b"changed" + noise(
                    i + 7, 1500)
                write(os.path.join(root, "v%d" % version, "f%d.bin" % i), magic + body)
        out = os.path.join(root, "out")
        result = publish(out, [("1.0", os.path.join(root, "v1")), ("2.0", os.path.join(root, "v2"))],
                         "--piece-size", "4096", "--pads", "align")
        self.assertEqual(0, result.returncode, result.stderr)
        deltas = [n for n in tree_files(out) if n.endswith(".brevodelta")]
        self.assertEqual(len(magics), len(deltas))
        self.assertEqual((0, set()), self_check(out)[:2])

    def check_mask(self, meta, prefix):
        size, count = meta["pieces"]["size"], len(meta["pieces"]["digests"])
        wanted, offset = [0] * count, 0
        for f in meta["files"]:
            span = f["size"] + f["pad"]
            if f["name"].startswith(prefix) and span:
                for i in range(offset // size, (offset + span - 1) // size + 1):
                    wanted[i] = 1
            offset += span
        bits = base64.b64decode(meta["masks"]["data"])
        self.assertEqual((count + 7) // 8, len(bits))
        got = [(bits[i // 8] >> (7 - i % 8)) & 1 for i in range(len(bits) * 8)]
        self.assertEqual(wanted + [0] * (len(got) - count), got)

    def test_whole_seconds_and_left_out_entries_and_deltas(self):
        out = self.fresh("options")
        result = publish(out, self.versions, "--whole-seconds", "--no-symlinks",
                         "--no-empty-files", "--no-deltas")
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertFalse(os.path.exists(os.path.join(out, "2.0", "1.0")))
        self.assertFalse(os.path.exists(os.path.join(out, "pieces", "1.0")))
        files = document(os.path.join(out, "2.0", "metafile.json"))["files"]
        self.assertTrue(all(float(f["mtime"]).is_integer() for f in files))
        self.assertEqual(1_600_000_002.0, [f for f in files if f["name"] == "docs/readme.md"][0]
                         ["mtime"])
        self.assertFalse([f for f in files if "link" in f or f["size"] == 0])
        self.assertFalse([f for f in files if "attr" in f])
        self.assertEqual((0, set()), self_check(out)[:2])

    def test_self_check_catches_damage(self):
        base = self.good_output("damage-base")
        meta = document(os.path.join(base, "2.0", "metafile.json"))
        first = base64.b64decode(meta["pieces"]["digests"][0]).hex()
        delta = sorted(os.listdir(os.path.join(base, "pieces", "1.0")))[0]
        twin = delta.replace(".brevodelta", ".vcdiff")

        def flip(rel, at=-1):
            def damage(out):
                path = os.path.join(out, rel)
                with open(path, "rb") as f:
                    data = bytearray(f.read())
                data[at] ^= 0x01
                with open(path, "wb") as f:
                    f.write(data)
            return damage

        def remove(rel):
            return lambda out: os.unlink(os.path.join(out, rel))

        def edit_metafile(change):
            def damage(out):
                path = os.path.join(out, "2.0", "metafile.json")
                doc = document(path)
                change(doc)
                with open(path, "w") as f:
                    json.dump(doc, f)
            return damage

        cases = [
            ("piece byte", flip("pieces/%s.brevopiece" % first, 0), "piece"),
            ("piece gone", remove("pieces/%s.brevopiece" % first), "piece"),
            ("delta byte", flip("pieces/1.0/" + delta), "delta"),
            ("delta gone", remove("pieces/1.0/" + delta), "delta"),
            ("twin byte", flip("twins/1.0/" + twin, -2), "delta"),
            ("digest swapped", edit_metafile(lambda d: d["pieces"]["digests"].reverse()),
             "piece"),
            ("file grown by a piece",
             edit_metafile(lambda d: d["files"][-1].update(size=d["files"][-1]["size"] + 4096)),
             "digest-count"),
            ("alias to nothing", lambda out: write(os.path.join(out, "alias.json"),
                                                   b'{"game": "3.0"}'), "alias-version"),
            ("catalog gone", remove("2.0/catalog.json"), "document"),
        ]
        for label, damage, rule in cases:
            with self.subTest(label):
                out = self.fresh("damaged")
                shutil.copytree(base, out, symlinks=True)
                damage(out)
                code, rules, text = self_check(out)
                self.assertEqual(1, code, text)
                self.assertIn(rule, rules, text)

    def test_each_break_switch_breaks_its_rule(self):
        cases = [  # switch, the rule the self-check must name
            ("digest-not-string", "digest"), ("digest-size", "digest"),
            ("digest-base64", "digest"), ("algorithm", "algorithm"),
            ("piece-size", "piece-size"), ("piece-size=67108865", "piece-size"),
            ("too-few-digests", "digest-count"), ("negative-size", "size"),
            ("negative-pad", "pad"), ("pad-crossing", "pad"), ("name", "name"),
            ("name=/etc/x", "name"), ("name=C:x", "name"), ("name=a\\..\\b", "name"),
            ("name=\\x", "name"), ("name=a/./b", "name"),
            ("name=", "name"), ("name=" + "n" * 320, "name"), ("name=a\x01b", "name"),
            ("case-duplicate", "case-duplicate"), ("link", "link"), ("link=/etc", "link"),
            ("link=a/../../b", "link"), ("link=C:/x", "link"), ("link=\\x", "link"),
            ("alias-version", "alias-version"),
            ("alias-version=?x", "alias-version"), ("alias-version=..", "alias-version"),
            ("alias-version=", "alias-version"), ("alias-version=" + "v" * 134, "alias-version"),
            ("corrupt-piece", "piece"), ("missing-delta", "delta"),
            ("delta-source-past-end", "delta"), ("mask", "mask"),
            ("extension", "extension"), ("extension=.x/y", "extension"),
            ("metafile-id", "id"), ("metafile-id=?x", "id"),
        ]
        for switch, rule in cases:
            with self.subTest(switch[:40]):
                out = self.fresh("broken")
                deltas = [] if "delta" in switch else ["--no-deltas"]
                result = publish(out, self.versions, "--piece-size", "4096", "--pads", "align",
                                 "--break", switch, *deltas)
                self.assertEqual(0, result.returncode, result.stderr)
                code, rules, text = self_check(out)
                self.assertEqual(1, code, text)
                self.assertIn(rule, rules, text)

    def test_unsafe_input_is_refused(self):
        def tree_with(name, build):
            root = self.fresh(name)
            os.makedirs(root)
            build(root)
            return root

        cases = [  # label, versions, extra options
            ("absolute link", [("1", tree_with("t1", lambda r: os.symlink("/etc", r + "/l")))],
             []),
            ("link out of the tree",
             [("1", tree_with("t2", lambda r: os.symlink("../..", r + "/l")))], []),
            ("case duplicates", [("1", tree_with("t3", lambda r: (
                write(r + "/a.txt", b"1"), write(r + "/A.TXT", b"2"))))], []),
            ("control character", [("1", tree_with("t4", lambda r: write(r + "/a\nb", b"")))],
             []),
            ("backslash", [("1", tree_with("t5", lambda r: write(r + "/a\\b", b"")))], []),
            ("fifo", [("1", tree_with("t6", lambda r: os.mkfifo(r + "/p")))], []),
            ("version ../x", [("../x", self.v1)], []),
            ("version ?x", [("?x", self.v1)], []),
            ("version ..", [("..", self.v1)], []),
            ("version empty", [("", self.v1)], []),
            ("version of 134", [("v" * 134, self.v1)], []),
            ("piece size 0", self.versions, ["--piece-size", "0"]),
            ("piece size 64 MiB + 1", self.versions, ["--piece-size", str((64 << 20) + 1)]),
            ("extension", self.versions, ["--piece-extension", "/../x"]),
            ("unknown switch", self.versions, ["--break", "nosuch"]),
            ("switch value", self.versions, ["--break", "piece-size=abc"]),
        ]
        for label, versions, extra in cases:
            with self.subTest(label):
                out = self.fresh("refused")
                result = publish(out, versions, *extra)
                self.assertEqual(2, result.returncode, result.stderr)
                self.assertIn("publish.py: error:", result.stderr)
                self.assertNotIn("Traceback", result.stderr)
        out = self.good_output("not-empty")
        self.assertEqual(2, publish(out, self.versions).returncode)

    def test_signed_documents_verify_with_jwt_and_openssl(self):
        import jwt
        keys = self.fresh("keys")
        os.makedirs(keys)

        def openssl(*args):
            run(["openssl"] + list(args), check=True)

        def pem(name):
            return os.path.join(keys, name)

        for ca in ("ca", "other-ca"):
            openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", pem(ca + ".key"),
                    "-out", pem(ca + ".pem"), "-days", "30", "-subj", "/CN=Publisher " + ca,
                    "-addext", "basicConstraints=critical,CA:TRUE")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", pem("leaf.key"), "-out",
                pem("leaf.csr"), "-subj", "/CN=Content signer")
        openssl("x509", "-req", "-in", pem("leaf.csr"), "-CA", pem("ca.pem"), "-CAkey",
                pem("ca.key"), "-CAcreateserial", "-out", pem("leaf.pem"), "-days", "30")
        with open(pem("chain.pem"), "wb") as f:
            for name in ("leaf.pem", "ca.pem"):
                with open(pem(name), "rb") as part:
                    f.write(part.read())
        openssl("pkey", "-in", pem("leaf.key"), "-pubout", "-out", pem("leaf.pub"))
        with open(pem("leaf.pub"), "rb") as f:
            public = f.read()
        signing = ["--sign-key", pem("leaf.key"), "--sign-chain", pem("chain.pem")]

        for alg, digest in (("RS256", "-sha256"), ("RS512", "-sha512")):
            with self.subTest(alg):
                out = self.good_output("signed", *signing, "--sign-alg", alg)
                self.assertEqual((0, set()), self_check(out, "--ca", pem("ca.pem"))[:2])
                self.assertEqual({"signature"},
                                 self_check(out, "--ca", pem("other-ca.pem"))[1])
                for rel in ("alias.json", "2.0/catalog.json", "2.0/1.0/catalog.json",
                            "2.0/metafile.json"):
                    with open(os.path.join(out, rel), "rb") as f:
                        token = f.read().strip()
                    payload = jwt.api_jws.PyJWS().decode(token, key=public, algorithms=[alg])
                    self.assertEqual(document(os.path.join(out, rel)), json.loads(payload))
                    self.assertTrue(self.openssl_verifies(token, digest, pem("ca.pem"), keys))

        out = self.fresh("badsig")
        result = publish(out, self.versions, *signing, "--break", "bad-signature")
        self.assertEqual(0, result.returncode, result.stderr)
        with open(os.path.join(out, "2.0", "metafile.json"), "rb") as f:
            token = f.read().strip()
        with self.assertRaises(jwt.InvalidSignatureError):
            jwt.api_jws.PyJWS().decode(token, key=public, algorithms=["RS256"])
        self.assertFalse(self.openssl_verifies(token, "-sha256", pem("ca.pem"), keys))
        self.assertEqual({"signature"}, self_check(out, "--ca", pem("ca.pem"))[1])

    def openssl_verifies(self, token, digest, ca, folder):
        """The "x5c" chain checked by `openssl verify`, the signature by
        `openssl dgst` with the leaf's key."""
        head, payload, signature = token.split(b".")
        header = json.loads(base64.urlsafe_b64decode(head + b"=" * (-len(head) % 4)))
        certs = []
        for n, der in enumerate(header["x5c"]):
            path = os.path.join(folder, "x5c-%d.der" % n)
            write(path, base64.b64decode(der))
            certs.append(path)
            run(["openssl", "x509", "-inform", "DER", "-in", path, "-out", path + ".pem"],
                check=True)
        chain = run(["openssl", "verify", "-CAfile", ca, certs[0] + ".pem"])
        self.assertEqual(0, chain.returncode, chain.stdout + chain.stderr)
        run(["openssl", "x509", "-in", certs[0] + ".pem", "-pubkey", "-noout", "-out",
             os.path.join(folder, "x5c.pub")], check=True)
        write(os.path.join(folder, "input"), head + b"." + payload)
        write(os.path.join(folder, "sig"),
              base64.urlsafe_b64decode(signature + b"=" * (-len(signature) % 4)))
        return run(["openssl", "dgst", digest, "-verify", os.path.join(folder, "x5c.pub"),
                    "-signature", os.path.join(folder, "sig"),
                    os.path.join(folder, "input")]).returncode == 0

    @unittest.skipUnless(os.access(NGINX, os.X_OK), "nginx is not installed")
    def test_nginx_serves_the_output(self):
        port = free_port()
        base = "http://127.0.0.1:%d/" % port
        out = self.fresh("served")
        result = publish(out, self.versions, "--piece-size", "4096", "--compress", "gzip",
                         base=base)
        self.assertEqual(0, result.returncode, result.stderr)
        server = Nginx(self.fresh("nginx"), out, port)
        try:
            catalog = document(os.path.join(out, "2.0", "catalog.json"))
            meta = document(os.path.join(out, "2.0", "metafile.json"))
            digests = [base64.b64decode(d).hex() for d in meta["pieces"]["digests"]]
            remote = catalog["config"]["remote"]
            pieces = [remote["url"] + h + remote["pieceExtension"] for h in digests]
            big = max(pieces, key=lambda u: os.path.getsize(os.path.join(
                out, u[len(base):])))
            with open(os.path.join(out, big[len(base):]), "rb") as f:
                whole = f.read()
            self.assertGreater(len(whole), 100)
            cases = [  # url, range, status, body
                (big, "0-99", "206", whole[:100]),
                (big, "100-", "206", whole[100:]),
                (big, None, "200", whole),
                (catalog["metafile"], None, "200", None),
                (base + "alias.json", None, "200", None),
                (remote["url"] + "1.0/" + sorted(os.listdir(os.path.join(
                    out, "pieces", "1.0")))[0], "0-9", "206", None),
                (remote["url"] + "0" * 40 + ".brevopiece", None, "404", None),
            ]
            for url, byte_range, status, body in cases:
                with self.subTest(url=url, range=byte_range):
                    got = os.path.join(server.prefix, "got")
                    args = ["curl", "-s", "-o", got, "-w", "%{http_code}", url]
                    if byte_range:
                        args[1:1] = ["-r", byte_range]
                    result = run(args)
                    self.assertEqual(status, result.stdout, result.stderr)
                    if status == "404":
                        continue
                    with open(got, "rb") as f:
                        data = f.read()
                    if body is None:
                        with open(os.path.join(out, url[len(base):]), "rb") as f:
                            body = f.read()
                            body = body[:10] if byte_range else body
                    self.assertEqual(body, data)
        finally:
            server.stop()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    """nginx in the foreground, one process, serving a folder on a port;
    configuration, logs and temporary files in its own build-tree folder."""

    def __init__(self, prefix, root, port):
        self.prefix = prefix
        os.makedirs(os.path.join(prefix, "logs"))
        conf = os.path.join(prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(CONF % {"prefix": prefix, "root": root, "port": port})
        self.process = subprocess.Popen([NGINX, "-p", prefix, "-c", conf, "-e",
                                         os.path.join(prefix, "logs", "error.log")],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # Wait until it listens (or has given up).
        for _ in range(200):
            if self.process.poll() is not None:
                raise AssertionError("nginx ended: " + self.process.stderr.read().decode())
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise AssertionError("nginx does not listen on %d" % port)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait()
        self.process.stderr.close()


CONF = """daemon off;
master_process off;
worker_processes 1;
pid %(prefix)s/nginx.pid;
error_log %(prefix)s/logs/error.log;
events { worker_connections 64; }
http {
    access_log %(prefix)s/logs/access.log;
    client_body_temp_path %(prefix)s/body;
    proxy_temp_path %(prefix)s/proxy;
    fastcgi_temp_path %(prefix)s/fastcgi;
    uwsgi_temp_path %(prefix)s/uwsgi;
    scgi_temp_path %(prefix)s/scgi;
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:%(port)d;
        root %(root)s;
    }
}
"""

if __name__ == "__main__":
    unittest.main(verbosity=2)
