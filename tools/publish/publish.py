#!/usr/bin/python3
"""Test content publisher: turns version trees into what a content server
holds for the repository (alias, full and delta catalogs, metafiles, piece
files, deltas, masks) and checks such an output on its own.

  publish.py publish --out DIR --base-url URL --repository NAME \
      --version ID=TREE [--version ID=TREE ...] [options]
  publish.py check DIR [--ca CA.pem]

The layout and every option are described in tools/publish/README-publish.md.
"""
import argparse
import base64
import binascii
import fnmatch
import gzip
import hashlib
import json
import multiprocessing
import os
import re
import stat
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vcdiff_transcode as vt  # noqa: E402

PIECE_EXTENSION = ".brevopiece"
DELTA_EXTENSION = ".brevodelta"
TWIN_EXTENSION = ".vcdiff"
MAX_PIECE_SIZE = 64 << 20
MAX_NAME_BYTES = 319
# The client refuses a delta whose source run is larger than this.
MAX_SOURCE_BYTES = 128 << 20
# Names of the host's hash interface and the hashlib digest behind each.
ALGORITHMS = {"MD5": "md5", "SHA1": "sha1", "SHA224": "sha224", "SHA256": "sha256",
              "SHA384": "sha384", "SHA512": "sha512"}
VERSION_RE = re.compile(r"[A-Za-z0-9._-]{1,133}\Z")
EXTENSION_RE = re.compile(r"\.[A-Za-z0-9_-]{1,30}\Z")
DRIVE_RE = re.compile(r"[A-Za-z]:")
ATTR_READONLY, ATTR_LINK = 0x1, 0x8
FLAG_COMPRESSED, FLAG_DELTAS = 0x2, 0x4
# Every rule of a published output the client relies on, each with the
# switch that breaks it on purpose (value: the default text it writes).
BREAKS = {
    "digest-not-string": None, "digest-size": None, "digest-base64": None,
    "algorithm": "NOSUCH", "piece-size": "0", "too-few-digests": None,
    "negative-size": None, "negative-pad": None, "pad-crossing": None,
    "name": "../../x", "case-duplicate": None, "link": "../..",
    "alias-version": "../x", "bad-signature": None, "corrupt-piece": None,
    "missing-delta": None, "delta-source-past-end": None, "mask": None,
    "extension": "/../x", "metafile-id": "../x",
}


class PublishError(Exception):
    pass


def valid_version(version):
    return isinstance(version, str) and bool(VERSION_RE.match(version)) and \
        version not in (".", "..")


def name_problem(name):
    """Why a file name may not be published (None when it may): the rules
    the client applies before a name reaches the file system."""
    if not isinstance(name, str) or not name:
        return "empty or not a string"
    if len(name.encode("utf-8", "surrogateescape")) > MAX_NAME_BYTES:
        return "longer than %d bytes" % MAX_NAME_BYTES
    if any(ord(c) < 0x20 or ord(c) == 0x7F for c in name):
        return "control character"
    return path_problem(name)


def path_problem(path):
    if path[:1] in ("/", "\\"):
        return "absolute"
    if DRIVE_RE.match(path):
        return "drive prefix"
    if any(part in (".", "..") for part in re.split(r"[/\\]", path)):
        return "'.' or '..' component"
    return None


def link_problem(link):
    if not isinstance(link, str) or not link:
        return "empty or not a string"
    if ".." in link:
        return "contains '..'"
    if link[:1] in ("/", "\\") or DRIVE_RE.match(link):
        return "absolute"
    return None


def fold(name):
    """Names compare ignoring ASCII case, as the client's tables do."""
    return name.encode("utf-8", "surrogateescape").lower()


def b64(data):
    return base64.b64encode(data).decode("ascii")


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def inflate(data, compressed=True):
    """zlib or gzip, told apart by the header, as the client inflates
    piece and delta files marked compressed."""
    if not compressed:
        return data
    d = zlib.decompressobj(47)
    out = d.decompress(data) + d.flush()
    if not d.eof:
        raise ValueError("compressed stream is cut")
    return out


def compress(data, kind):
    if kind == "zlib":
        return zlib.compress(data, 9)
    if kind == "gzip":
        return gzip.compress(data, 9, mtime=0)
    return data


def write_file(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


# --- Trees -----------------------------------------------------------------


class Entry:
    """One file of a version: where its bytes come from and where they lie
    in the content stream."""

    def __init__(self, name, path, size, mtime=None, attr=None, link=None):
        self.name, self.path, self.size = name, path, size
        self.mtime, self.attr, self.link = mtime, attr, link
        self.pad = self.offset = 0

    def read(self, offset, length):
        with open(self.path, "rb") as f:
            f.seek(offset)
            data = f.read(length)
        if len(data) != length:
            raise PublishError("%s changed while it was published" % self.path)
        return data


def link_text(root, rel, full):
    """A symbolic link's target as the client wants it: relative to the
    tree root, "/" at the end for a folder, never leaving the tree."""
    target = os.readlink(full)
    if os.path.isabs(target):
        raise PublishError("symbolic link %s has an absolute target %s" % (rel, target))
    resolved = os.path.normpath(os.path.join(os.path.dirname(rel), target))
    if resolved == "." or resolved == ".." or resolved.startswith("../"):
        raise PublishError("symbolic link %s points outside the tree (%s)" % (rel, target))
    if os.path.isdir(full):
        resolved += "/"
    return resolved


def scan_tree(root, args):
    entries = []
    for folder, dirs, files in os.walk(root):
        rel_folder = os.path.relpath(folder, root)
        for name in sorted(dirs + files):
            full = os.path.join(folder, name)
            rel = name if rel_folder == "." else rel_folder + "/" + name
            st = os.lstat(full)
            if stat.S_ISDIR(st.st_mode):
                continue
            mtime = st.st_mtime_ns // 10**9 if args.whole_seconds else st.st_mtime_ns / 1e9
            if stat.S_ISLNK(st.st_mode):
                if args.no_symlinks:
                    continue
                entries.append(Entry(rel, full, 0, attr=ATTR_LINK,
                                     link=link_text(root, rel, full)))
            elif stat.S_ISREG(st.st_mode):
                if st.st_size == 0 and args.no_empty_files:
                    continue
                attr = None
                if args.attributes:
                    attr = 0 if st.st_mode & stat.S_IWUSR else ATTR_READONLY
                entries.append(Entry(rel, full, st.st_size, float(mtime), attr))
            else:
                raise PublishError("%s is neither a file, a folder nor a link" % full)
        # Links to folders are entries, not folders to walk into.
        dirs[:] = [d for d in dirs if not os.path.islink(os.path.join(folder, d))]
    entries.sort(key=lambda e: e.name.encode("utf-8", "surrogateescape"))
    return entries


def check_entries(entries, allow_breaks):
    seen = {}
    for e in entries:
        try:
            e.name.encode("utf-8")
        except UnicodeEncodeError:
            raise PublishError("%s: the name is not UTF-8" % e.path)
        problem = name_problem(e.name)
        if problem is None and "\\" in e.name:
            problem = "'\\' is a separator for the client"
        if problem:
            raise PublishError("%s: name %r: %s" % (e.path, e.name, problem))
        if e.link is not None and link_problem(e.link):
            raise PublishError("%s: link %r: %s" % (e.path, e.link, link_problem(e.link)))
        key = fold(e.name)
        if key in seen and "case-duplicate" not in allow_breaks:
            raise PublishError("%s and %s differ only in case" % (seen[key], e.name))
        seen[key] = e.name


# --- Pieces ----------------------------------------------------------------


def lay_out(entries, piece_size, pads):
    """Stream offsets and pads: with "align" every file starts a piece."""
    offset = 0
    for e in entries:
        e.offset = offset
        e.pad = (-(offset + e.size)) % piece_size if pads == "align" else 0
        offset += e.size + e.pad
    return offset


def cut_pieces(entries, piece_size):
    """Per piece its runs [entry, file offset, length, pad after], in
    stream order: the piece's packed form is the runs' bytes back to back,
    its padded form puts each pad after its run."""
    pieces, current, room = [], [], piece_size

    def take(n):
        nonlocal current, room
        room -= n
        if room == 0:
            pieces.append(current)
            current, room = [], piece_size

    for e in entries:
        done = 0
        while done < e.size:
            n = min(room, e.size - done)
            current.append([e, done, n, 0])
            done += n
            take(n)
        pad = e.pad
        while pad > 0:
            n = min(room, pad)
            if current and current[-1][0] is e:
                current[-1][3] += n
            else:
                current.append([e, e.size, 0, n])
            pad -= n
            take(n)
    if current:
        pieces.append(current)
    return pieces


def packed_bytes(runs):
    return b"".join(e.read(off, n) for e, off, n, _ in runs)


def pad_packed(packed, layout, piece_size):
    """Padded form from a packed form and the runs' (length, pad) list, as
    the client pads: each run's bytes from its packed offset, bytes past
    the packed data and past the stream's end count as zeros."""
    need = sum(length for length, _ in layout)
    packed = packed[:need] + bytes(max(0, need - len(packed)))
    out, at = bytearray(), 0
    for length, pad in layout:
        out += packed[at:at + length] + bytes(pad)
        at += length
    return bytes(out) + bytes(piece_size - len(out))


def unpad(padded, layout):
    """The runs' bytes of a padded piece: what an installed tree holds."""
    out, at = bytearray(), 0
    for length, pad in layout:
        out += padded[at:at + length]
        at += length + pad
    return bytes(out)


class Version:
    def __init__(self, vid, tree, entries, piece_size, algorithm, pads):
        self.id, self.tree, self.entries = vid, tree, entries
        self.piece_size, self.algorithm = piece_size, algorithm
        self.total = lay_out(entries, piece_size, pads)
        self.pieces = cut_pieces(entries, piece_size)
        self.digests = []  # raw digest per piece index

    def packed(self, index):
        return packed_bytes(self.pieces[index])

    def layout(self, index):
        return [(n, pad) for _, _, n, pad in self.pieces[index]]

    def by_name(self):
        if not hasattr(self, "_by_name"):
            self._by_name = {e.name: e for e in self.entries}
        return self._by_name


class Store:
    """The shared piece folder: one file per distinct digest."""

    def __init__(self, out, args):
        self.folder = os.path.join(out, "pieces")
        self.args = args
        self.seen = {}  # hex name: (SHA-256 of the packed form kept, layouts)

    def piece_path(self, hexname):
        return os.path.join(self.folder, hexname + self.args.piece_extension)

    def read_packed(self, hexname):
        return inflate(read_file(self.piece_path(hexname)), self.args.compress != "none")

    def put(self, version, index):
        packed = version.packed(index)
        layout = version.layout(index)
        padded = pad_packed(packed, layout, version.piece_size)
        digest = hashlib.new(ALGORITHMS[version.algorithm], padded).digest()
        hexname = digest.hex()
        # Equal padded forms may come from different layouts (zeros with and
        # without pads): the file kept must pad right for every layout, and
        # the longest such form never has a run read past its data.
        mark = hashlib.sha256(packed).digest()
        stored, layouts = self.seen.get(hexname, (None, []))
        layouts = layouts + [layout]
        if stored is None:
            write_file(self.piece_path(hexname), compress(packed, self.args.compress))
            stored = mark
        elif stored != mark:
            old = self.read_packed(hexname)
            fits = [c for c in (old, packed) if all(
                pad_packed(c, lay, version.piece_size) == padded for lay in layouts)]
            if not fits:
                raise PublishError("piece %s of %s: equal digests, packed forms that do not "
                                   "pad alike" % (hexname, version.id))
            best = max(fits, key=len)
            if best is not old:
                write_file(self.piece_path(hexname), compress(best, self.args.compress))
            stored = hashlib.sha256(best).digest()
        self.seen[hexname] = (stored, layouts)
        return digest


# --- Deltas ----------------------------------------------------------------


def installed_matches(old, new, index):
    """Whether a tree at the old version already holds new piece `index`:
    the client reads each run from the file of that name at that offset and
    asks for a delta only when what it read fails the digest."""
    old_files = old.by_name()
    for e, off, n, _ in new.pieces[index]:
        o = old_files.get(e.name)
        if o is None or o.link is not None:
            return False
        if n and (off + n > o.size or o.read(off, n) != e.read(off, n)):
            return False
    return True


def same_piece_run(old, new, index):
    """The old piece with the new piece's digest (at the same index when it
    is there), as a run of one; None when the old version has none."""
    digest = new.digests[index]
    if index < len(old.digests) and old.digests[index] == digest:
        return index, 1
    if not hasattr(old, "first_index"):
        old.first_index = {}
        for i, d in enumerate(old.digests):
            old.first_index.setdefault(d, i)
    at = old.first_index.get(digest)
    return None if at is None else (at, 1)


def source_run(old, new, index, max_source):
    """Old pieces covering the old bytes of the files new piece `index`
    spans (narrowed around the first run's old position when too long);
    (0, 0) when none of those files has old bytes."""
    old_files = old.by_name()
    first = last = None
    anchor = None
    for e, off, n, _ in new.pieces[index]:
        o = old_files.get(e.name)
        if o is None or o.size == 0 or o.link is not None:
            continue
        lo = o.offset // old.piece_size
        hi = (o.offset + o.size - 1) // old.piece_size
        first = lo if first is None else min(first, lo)
        last = hi if last is None else max(last, hi)
        if anchor is None:
            anchor = (o.offset + min(off, o.size - 1)) // old.piece_size
    if first is None:
        return 0, 0
    most = max(1, max_source // old.piece_size)
    if last - first + 1 > most:
        first = max(first, anchor - most // 2)
        last = min(last, first + most - 1)
    return first, last - first + 1


def make_delta(store, old, new, index, out, args):
    hexname = new.digests[index].hex()
    start, count = same_piece_run(old, new, index) or \
        source_run(old, new, index, args.delta_max_source)
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "source")
        target = os.path.join(tmp, "target")
        write_file(target, store.read_packed(hexname))
        delta, twin = os.path.join(tmp, "delta"), os.path.join(tmp, "twin")
        encode_delta(old, start, count, source, target, delta, twin)
        # The client reads and locks every source piece before it decodes:
        # the run shrinks to the pieces the delta copies from, when the
        # delta made against them is no larger.
        narrow = narrowed_run(old, start, count, read_file(delta))
        if narrow != (start, count):
            d2, t2 = os.path.join(tmp, "delta2"), os.path.join(tmp, "twin2")
            encode_delta(old, narrow[0], narrow[1], source, target, d2, t2)
            if os.path.getsize(d2) <= os.path.getsize(delta):
                delta, twin = d2, t2
        write_file(os.path.join(store.folder, old.id, hexname + args.delta_extension),
                   compress(read_file(delta), args.compress))
        write_file(os.path.join(out, "twins", old.id, hexname + TWIN_EXTENSION),
                   read_file(twin))


def encode_delta(old, start, count, source, target, delta, twin):
    # The client's source is the old pieces' bytes as installed.
    write_file(source, b"".join(old.packed(i) for i in range(start, start + count)))
    vt.transcode_files(source, target, delta, twin, start, count)


def narrowed_run(old, start, count, delta):
    """The old pieces of the run start..start+count-1 that the delta's
    COPYs from the source touch; none (count 0) when it copies nothing
    from it."""
    span = dialect_source_span(delta)
    if span is None:
        return start, 0
    lo, hi = span
    first = last = None
    at = 0
    for i in range(start, start + count):
        end = at + len(old.packed(i))
        if end > lo and at < hi:
            first = i if first is None else first
            last = i
        at = end
    if first is None:
        return start, 0
    return first, last - first + 1


_delta_job = None


def _run_delta(index):
    """One delta in a worker process; the failure as text, not a raise a
    pool would lose."""
    store, old, new, out, args = _delta_job
    try:
        make_delta(store, old, new, index, out, args)
        return None
    except BaseException as e:  # noqa: B036 (SystemExit from the transcoder too)
        return "delta of piece %d: %s" % (index, e)


def make_deltas(store, old, new, indexes, out, args):
    """Deltas of the given pieces, in --jobs processes (each delta is an
    xdelta3 run and writes its own files)."""
    global _delta_job
    if args.jobs <= 1 or len(indexes) < 2:
        for i in indexes:
            make_delta(store, old, new, i, out, args)
        return
    _delta_job = (store, old, new, out, args)
    with multiprocessing.get_context("fork").Pool(args.jobs) as pool:
        failures = [f for f in pool.imap_unordered(_run_delta, indexes) if f]
    _delta_job = None
    if failures:
        raise PublishError(failures[0])


def header_source(delta):
    """SourceIndex and Count of a delta in our dialect, and where they lie
    in it ((0, 0) and an empty place without the 0x08 extension)."""
    r = vt.Reader(delta)
    indicator = r.byte()
    for _ in range(7):  # segment size, position, unused, indicator, 3 lengths
        r.integer()
    if not indicator & 0x08:
        return 0, 0, r.pos, r.pos
    at = r.pos
    index, count = r.integer(), r.integer()
    return index, count, at, r.pos


def dialect_instructions(delta):
    """The segment size and the instructions of a delta in our dialect:
    ("add", bytes), ("run", byte, size) and ("copy", address, size), with
    COPY addresses decoded (below the segment size from the source)."""
    r = vt.Reader(delta)
    indicator = r.byte()
    segment = r.integer()
    r.integer()
    r.integer()
    if r.integer() != 0:
        raise ValueError("Delta_Indicator is not 0")
    lengths = [r.integer() for _ in range(3)]
    if indicator & 0x08:
        r.integer()
        r.integer()
    data = vt.Reader(delta, r.pos, r.pos + lengths[0])
    inst = vt.Reader(delta, data.end, data.end + lengths[1])
    addr = vt.Reader(delta, inst.end, inst.end + lengths[2])
    if addr.end != len(delta):
        raise ValueError("sections do not end the delta")

    def walk():
        cache, produced = vt.Cache(), 0
        while inst.pos < inst.end:
            for kind, size, mode in vt.TABLE[inst.byte()]:
                if kind == vt.NOOP:
                    continue
                if size == 0:
                    size = inst.integer()
                if kind == vt.ADD:
                    yield "add", data.take(size)
                elif kind == vt.RUN:
                    yield "run", inst.byte(), size
                else:
                    yield "copy", cache.decode(addr, produced + segment, mode), size
                produced += size
    return segment, walk()


def dialect_source_span(delta):
    """(lowest, end) of the source bytes a delta in our dialect copies
    from, None when it copies nothing from its source."""
    segment, instructions = dialect_instructions(delta)
    lo = hi = None
    for op in instructions:
        if op[0] == "copy" and op[1] < segment:
            end = min(op[1] + op[2], segment)
            lo = op[1] if lo is None else min(lo, op[1])
            hi = end if hi is None else max(hi, end)
    return None if lo is None else (lo, hi)


def decode_dialect(delta, source):
    """Our dialect decoded here, apart from the transcoder's encoder: the
    header, the three sections, RUN bytes among the instructions, COPY
    below the segment size from the source, above it from the target."""
    segment, instructions = dialect_instructions(delta)
    if segment > len(source):
        raise ValueError("segment larger than the source")
    out = bytearray()
    for op in instructions:
        if op[0] == "add":
            out += op[1]
        elif op[0] == "run":
            out += bytes([op[1]]) * op[2]
        else:
            a, size = op[1], op[2]
            if a + size <= segment:
                out += source[a:a + size]
            elif segment <= a < segment + len(out):
                for i in range(size):
                    out.append(out[a - segment + i])
            else:
                raise ValueError("COPY address %d out of range" % a)
    return bytes(out)


# --- Documents -------------------------------------------------------------


class Signer:
    def __init__(self, key, chain, algorithm):
        import jwt  # only signed publishing needs python3-jwt
        from cryptography import x509
        from cryptography.hazmat.primitives.serialization import Encoding
        self.jws = jwt.api_jws.PyJWS()
        self.key = read_file(key)
        self.algorithm = algorithm
        pem = read_file(chain)
        certs = x509.load_pem_x509_certificates(pem) if hasattr(
            x509, "load_pem_x509_certificates") else _split_pem(pem, x509)
        if not certs:
            raise PublishError("%s holds no certificate" % chain)
        self.x5c = [b64(c.public_bytes(Encoding.DER)) for c in certs]

    def sign(self, payload):
        return self.jws.encode(payload, self.key, algorithm=self.algorithm,
                               headers={"x5c": self.x5c}).encode("ascii")


def _split_pem(pem, x509):
    marker = b"-----END CERTIFICATE-----"
    return [x509.load_pem_x509_certificate(part + marker)
            for part in pem.split(marker) if b"-----BEGIN" in part]


class Writer:
    def __init__(self, out, signer, breaks):
        self.out, self.signer, self.breaks = out, signer, breaks

    def document(self, rel, doc, tamper=False):
        text = json.dumps(doc, indent=1, ensure_ascii=False).encode("utf-8") + b"\n"
        if self.signer:
            text = self.signer.sign(text)
            if tamper:
                # The payload changes after signing: the signature no
                # longer verifies, everything else is well formed.
                head, payload, sig = text.split(b".")
                body = unb64url(payload.decode("ascii")) + b" "
                text = b".".join([head, b64url(body).encode("ascii"), sig])
        write_file(os.path.join(self.out, rel), text)


def mask_text(version, patterns):
    bits = bytearray((len(version.pieces) + 7) // 8)
    for i, runs in enumerate(version.pieces):
        if any(any(fnmatch.fnmatchcase(e.name, p) for p in patterns) for e, _, _, _ in runs):
            bits[i // 8] |= 0x80 >> (i % 8)
    return b64(bytes(bits))


def file_item(e):
    item = {"name": e.name, "size": e.size, "pad": e.pad}
    if e.mtime is not None:
        item["mtime"] = e.mtime
    if e.attr is not None:
        item["attr"] = e.attr
    if e.link is not None:
        item["link"] = e.link
    return item


def metafile(version, masks):
    doc = {"id": version.id, "files": [file_item(e) for e in version.entries],
           "pieces": {"size": version.piece_size, "algorithm": version.algorithm,
                      "digests": [b64(d) for d in version.digests]}}
    if masks:
        doc["masks"] = {name: mask_text(version, pats) for name, pats in masks.items()}
    return doc


def break_metafile(doc, breaks, piece_size):
    """Each switch breaks one rule of the document the client reads."""
    files, pieces = doc["files"], doc["pieces"]
    digests = pieces["digests"]
    sized = [f for f in files if f["size"] > 0]
    if not digests or not sized:
        wanted = {"digest-not-string", "digest-size", "digest-base64", "too-few-digests",
                  "negative-size", "negative-pad", "pad-crossing"} & set(breaks)
        if wanted:
            raise PublishError("--break %s needs pieces and a file with bytes" % min(wanted))
    if "digest-not-string" in breaks:
        digests[0] = 0
    if "digest-size" in breaks:
        digests[-1] = b64(base64.b64decode(digests[-1])[:-1])
    if "digest-base64" in breaks:
        digests[len(digests) // 2] = "!!!!" * 7
    if "algorithm" in breaks:
        pieces["algorithm"] = breaks["algorithm"]
    if "piece-size" in breaks:
        pieces["size"] = int(breaks["piece-size"])
    if "too-few-digests" in breaks:
        digests.pop()
    if "negative-size" in breaks:
        sized[0]["size"] = -sized[0]["size"]
    if "negative-pad" in breaks:
        sized[0]["pad"] = -1
    if "pad-crossing" in breaks:
        # From the file's end one byte past the next piece boundary.
        end = sum(f["size"] + f["pad"] for f in files[:files.index(sized[0])]) + sized[0]["size"]
        sized[0]["pad"] = piece_size - end % piece_size + 1
    if "name" in breaks:
        files[0]["name"] = breaks["name"]
    if "link" in breaks:
        files.append({"name": "broken-link", "size": 0, "pad": 0, "attr": ATTR_LINK,
                      "link": breaks["link"]})
    if "metafile-id" in breaks:
        doc["id"] = breaks["metafile-id"]
    if "mask" in breaks:
        doc.setdefault("masks", {})["broken"] = b64(b"\xff" * ((len(digests) + 7) // 8 + 1))


def publish(args):
    out = os.path.abspath(args.out)
    if os.path.exists(out) and os.listdir(out):
        raise PublishError("%s is not empty" % out)
    if not 1 <= args.piece_size <= MAX_PIECE_SIZE:
        raise PublishError("--piece-size must be 1 to %d" % MAX_PIECE_SIZE)
    for ext in (args.piece_extension, args.delta_extension):
        if not EXTENSION_RE.match(ext):
            raise PublishError("extension %r: '.' and 1-30 of [A-Za-z0-9_-]" % ext)
    algorithm = args.algorithm.upper()
    if algorithm not in ALGORITHMS:
        raise PublishError("--algorithm: one of %s" % ", ".join(ALGORITHMS))
    breaks = {}
    for b in args.breaks:
        name, sep, value = b.partition("=")
        if name not in BREAKS:
            raise PublishError("--break: one of %s" % ", ".join(sorted(BREAKS)))
        breaks[name] = value if sep else BREAKS[name]
    if "piece-size" in breaks and not re.fullmatch(r"-?[0-9]+", breaks["piece-size"]):
        raise PublishError("--break piece-size=N takes an integer")
    if "bad-signature" in breaks and not args.sign_key:
        raise PublishError("--break bad-signature needs --sign-key")
    masks = {}
    for m in args.mask:
        name, _, patterns = m.partition("=")
        if not name or not patterns:
            raise PublishError("--mask NAME=GLOB[,GLOB...]")
        masks[name] = patterns.split(",")
    base = args.base_url if args.base_url.endswith("/") else args.base_url + "/"
    versions = []
    for spec in args.version:
        vid, _, tree = spec.partition("=")
        if not valid_version(vid):
            raise PublishError("version %r: 1-133 of [A-Za-z0-9._-], not '.' or '..'" % vid)
        if not os.path.isdir(tree):
            raise PublishError("version %s: %s is not a folder" % (vid, tree))
        if any(v.id.lower() == vid.lower() for v in versions):
            raise PublishError("version %s given twice" % vid)
        entries = scan_tree(os.path.abspath(tree), args)
        check_entries(entries, breaks)
        versions.append(Version(vid, tree, entries, args.piece_size, algorithm, args.pads))
    if not versions:
        raise PublishError("no --version given")
    last = versions[-1]
    if "case-duplicate" in breaks:
        # A copy of the first file under the same name in other letters.
        first = next((e for e in last.entries if e.link is None), None)
        if first is None or first.name.swapcase() == first.name:
            raise PublishError("--break case-duplicate needs a file with letters in its name")
        twin = Entry(first.name.swapcase(), first.path, first.size, first.mtime, first.attr)
        last.entries.insert(last.entries.index(first) + 1, twin)
        last.total = lay_out(last.entries, args.piece_size, args.pads)
        last.pieces = cut_pieces(last.entries, args.piece_size)

    os.makedirs(out, exist_ok=True)
    store = Store(out, args)
    signer = Signer(args.sign_key, args.sign_chain, args.sign_alg) if args.sign_key else None
    writer = Writer(out, signer, breaks)
    for v in versions:
        v.digests = [store.put(v, i) for i in range(len(v.pieces))]

    extra = {}
    if args.config_json:
        extra = json.loads(read_file(args.config_json))
    flags = FLAG_COMPRESSED if args.compress != "none" else 0

    def catalog(v, source=None):
        remote = {"type": "httpPiece", "url": base + "pieces/",
                  "pieceExtension": args.piece_extension,
                  "deltaExtension": args.delta_extension, "flags": flags}
        if source:
            remote["source"] = source
            remote["flags"] = flags | FLAG_DELTAS
        if v is last and "extension" in breaks:
            remote["pieceExtension"] = remote["deltaExtension"] = breaks["extension"]
        config = dict(extra)
        config["remote"] = dict(extra.get("remote", {}), **remote)
        return {"id": v.id, "metafile": base + v.id + "/metafile.json", "config": config}

    for n, v in enumerate(versions):
        doc = metafile(v, masks)
        if v is last:
            break_metafile(doc, breaks, args.piece_size)
        writer.document(v.id + "/metafile.json", doc, v is last and "bad-signature" in breaks)
        writer.document(v.id + "/catalog.json", catalog(v))
        for old in ([] if args.no_deltas else versions[:n]):
            done = set()
            todo = []
            for i, d in enumerate(v.digests):
                if d in done or installed_matches(old, v, i):
                    continue
                done.add(d)
                todo.append(i)
            make_deltas(store, old, v, todo, out, args)
            writer.document("%s/%s/catalog.json" % (v.id, old.id), catalog(v, old.id))
    writer.document(args.alias_name, {args.repository: breaks.get("alias-version", last.id)})
    damage_output(out, store, versions, breaks, args)
    return 0


def damage_output(out, store, versions, breaks, args):
    """The switches that break served files rather than documents."""
    last = versions[-1]
    if "corrupt-piece" in breaks:
        path = store.piece_path(last.digests[-1].hex())
        packed = bytearray(store.read_packed(last.digests[-1].hex()) or b"\0")
        packed[len(packed) // 2] ^= 0x5A
        write_file(path, compress(bytes(packed), args.compress))
    deltas = []
    if len(versions) > 1:
        folder = os.path.join(store.folder, versions[-2].id)
        deltas = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
    if ("missing-delta" in breaks or "delta-source-past-end" in breaks) and not deltas:
        raise PublishError("--break of a delta needs two versions that differ")
    if "missing-delta" in breaks:
        os.unlink(os.path.join(store.folder, versions[-2].id, deltas[0]))
    if "delta-source-past-end" in breaks:
        # The source index becomes the old version's piece count: the run
        # starts past the last old piece.
        path = os.path.join(store.folder, versions[-2].id, deltas[-1])
        delta = inflate(read_file(path), args.compress != "none")
        _, count, at, end = header_source(delta)
        delta = delta[:at] + vt.integer(len(versions[-2].pieces)) + vt.integer(max(count, 1)) \
            + delta[end:]
        write_file(path, compress(delta, args.compress))


# --- Self-check ------------------------------------------------------------


class Checker:
    """Reads a published output as the client would and reports each rule
    it breaks as "FAIL <rule> <where>: <detail>"."""

    def __init__(self, out, ca):
        self.out, self.failures = out, []
        self.ca = None
        if ca:
            from cryptography import x509
            self.ca = x509.load_pem_x509_certificate(read_file(ca))
        self.stats = {"pieces": 0, "deltas": 0, "documents": 0}
        self.padded = {}  # (metafile, index): padded piece, for held()

    def fail(self, rule, where, detail):
        self.failures.append((rule, where, detail))

    def document(self, rel):
        path = os.path.join(self.out, rel)
        try:
            text = read_file(path)
        except OSError as e:
            self.fail("document", rel, str(e))
            return None
        self.stats["documents"] += 1
        if text.lstrip()[:1] != b"{":
            text = self.verify_jws(rel, text.strip())
            if text is None:
                return None
        try:
            doc = json.loads(text)
        except ValueError as e:
            self.fail("document", rel, "not JSON: %s" % e)
            return None
        if not isinstance(doc, dict):
            self.fail("document", rel, "not an object")
            return None
        return doc

    def verify_jws(self, rel, text):
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes
        from cryptography.hazmat.primitives.asymmetric import padding
        from cryptography.exceptions import InvalidSignature
        parts = text.split(b".")
        try:
            if len(parts) != 3:
                raise ValueError("not three parts")
            header = json.loads(unb64url(parts[0].decode("ascii")))
            payload = unb64url(parts[1].decode("ascii"))
            signature = unb64url(parts[2].decode("ascii"))
            digest = {"RS256": hashes.SHA256, "RS384": hashes.SHA384,
                      "RS512": hashes.SHA512}[str(header.get("alg")).upper()]
            chain = [x509.load_der_x509_certificate(base64.b64decode(c, validate=True))
                     for c in header["x5c"]]
        except (ValueError, KeyError, TypeError, binascii.Error) as e:
            self.fail("signature", rel, "not a usable JWS: %s" % e)
            return None
        try:
            chain[0].public_key().verify(signature, parts[0] + b"." + parts[1],
                                         padding.PKCS1v15(), digest())
            issued = chain + ([self.ca] if self.ca else [])
            for cert, issuer in zip(issued, issued[1:]):
                issuer.public_key().verify(cert.signature, cert.tbs_certificate_bytes,
                                           padding.PKCS1v15(), cert.signature_hash_algorithm)
        except (InvalidSignature, IndexError) as e:
            self.fail("signature", rel, "does not verify %s" % type(e).__name__)
            return None
        return payload

    def run(self):
        names = os.listdir(self.out) if os.path.isdir(self.out) else []
        alias_docs = [n for n in names if n.endswith(".json")]
        versions = sorted(d for d in names
                          if os.path.isfile(os.path.join(self.out, d, "metafile.json")))
        if not alias_docs or not versions:
            self.fail("document", self.out, "no alias document or no version")
        for name in alias_docs:
            doc = self.document(name)
            for repo, version in (doc or {}).items():
                if not valid_version(version):
                    self.fail("alias-version", name, "%s: %r" % (repo, version))
                elif version not in versions:
                    self.fail("alias-version", name, "%s: %s is not published" % (repo, version))
        metas, catalogs = {}, {}
        for v in versions:
            catalogs[v] = self.document(v + "/catalog.json")
            metas[v] = self.metafile(v, self.remote(catalogs[v]))
        for v in versions:
            self.catalog(v, None, catalogs[v], metas)
            for old in versions:
                rel = "%s/%s/catalog.json" % (v, old)
                if os.path.isfile(os.path.join(self.out, rel)):
                    self.catalog(v, old, self.document(rel), metas)
        return self.failures

    @staticmethod
    def remote(doc):
        config = (doc or {}).get("config")
        remote = config.get("remote") if isinstance(config, dict) else None
        return remote if isinstance(remote, dict) else {}

    def catalog(self, v, old, doc, metas):
        rel = "%s/%s/catalog.json" % (v, old) if old else "%s/catalog.json" % v
        if doc is None:
            return
        remote = self.remote(doc)
        if doc.get("id") != v or not str(doc.get("metafile", "")).endswith(
                "/" + v + "/metafile.json") or not str(remote.get("url", "")).endswith("/pieces/"):
            self.fail("catalog", rel, "id, metafile or remote url do not match the layout")
            return
        for key in ("pieceExtension", "deltaExtension"):
            if key in remote and not EXTENSION_RE.match(str(remote[key])):
                self.fail("extension", rel, "%s %r" % (key, remote[key]))
        if old is None:
            return
        flags = remote.get("flags", 0)
        if remote.get("source") != old or type(flags) is not int or not flags & FLAG_DELTAS:
            self.fail("catalog", rel, "source or delta flag missing")
        new_meta, old_meta = metas.get(v), metas.get(old)
        if new_meta is None or old_meta is None:
            return
        ext = remote.get("deltaExtension", DELTA_EXTENSION)
        # The client asks for a delta for each piece an old tree does not
        # hold under the same names and offsets.
        asked = {}
        for i, d in enumerate(new_meta.digests):
            if not asked.get(d):
                asked[d] = not self.held(old_meta, new_meta, i)
        for d, wanted in asked.items():
            if wanted:
                self.delta(old_meta, new_meta, d, ext, bool(flags & FLAG_COMPRESSED))

    def stream(self, meta, start, length):
        """Bytes of a version's content stream (pads as zeros), from its
        pieces."""
        out = bytearray()
        while length > 0:
            i, at = divmod(start, meta.size)
            key = (meta.rel, i)
            if key not in self.padded:
                self.padded[key] = pad_packed(self.packed(meta, meta.digests[i].hex()),
                                              meta.layout(i), meta.size)
            part = self.padded[key][at:at + length]
            out += part
            start, length = start + len(part), length - len(part)
        return bytes(out)

    def held(self, old, new, index):
        """Whether a tree at the old version holds new piece `index`: every
        run's bytes in the old file of that name at that offset."""
        if not hasattr(old, "run_of_name"):
            old.run_of_name = dict(zip(old.names, old.runs))
        lo, hi = index * new.size, (index + 1) * new.size
        try:
            for name, (offset, size, _) in zip(new.names, new.runs):
                first, end = max(offset, lo), min(offset + size, hi)
                if end <= first:
                    continue
                o = old.run_of_name.get(name)
                if o is None or end - offset > o[1]:
                    return False
                if self.stream(old, o[0] + first - offset, end - first) != \
                        self.stream(new, first, end - first):
                    return False
        except (OSError, ValueError, zlib.error):
            return False
        return True

    def metafile(self, v, remote):
        rel = v + "/metafile.json"
        doc = self.document(rel)
        if doc is None:
            return None
        meta = Meta(self, rel, doc)
        if not meta.ok:
            return None
        meta.piece_ext = remote.get("pieceExtension", PIECE_EXTENSION)
        flags = remote.get("flags", 0)
        meta.compressed = type(flags) is int and bool(flags & FLAG_COMPRESSED)
        for i in range(len(meta.digests)):
            self.piece(meta, i)
        return meta

    def packed(self, meta, hexname):
        path = os.path.join(self.out, "pieces", hexname + meta.piece_ext)
        return inflate(read_file(path), meta.compressed)

    def piece(self, meta, i):
        hexname = meta.digests[i].hex()
        where = "%s piece %d" % (meta.rel, i)
        try:
            packed = self.packed(meta, hexname)
        except (OSError, ValueError, zlib.error) as e:
            self.fail("piece", where, "%s: %s" % (hexname, e))
            return
        padded = pad_packed(packed, meta.layout(i), meta.size)
        if hashlib.new(meta.hash, padded).digest() != meta.digests[i]:
            self.fail("piece", where, "%s does not hash to its name" % hexname)
        self.stats["pieces"] += 1

    def delta(self, old, new, digest, ext, compressed):
        hexname = digest.hex()
        where = "%s/%s" % (old.id, hexname)
        try:
            delta = inflate(read_file(os.path.join(self.out, "pieces", old.id, hexname + ext)),
                            compressed)
            start, count, _, _ = header_source(delta)
            if count < 0 or start + count > len(old.digests) or \
                    count * old.size > MAX_SOURCE_BYTES:
                raise ValueError("source run %d+%d outside %d old pieces" % (
                    start, count, len(old.digests)))
            # The source as the client has it installed: each old piece
            # padded by its own layout, then without its pads.
            source = b"".join(
                unpad(pad_packed(self.packed(old, old.digests[i].hex()), old.layout(i),
                                 old.size), old.layout(i)) for i in range(start, start + count))
            target = self.packed(new, hexname)
            if decode_dialect(delta, source) != target:
                raise ValueError("the delta does not decode to the piece")
            with tempfile.TemporaryDirectory() as tmp:
                src = os.path.join(tmp, "source")
                write_file(src, source)
                twin = os.path.join(self.out, "twins", old.id, hexname + TWIN_EXTENSION)
                result = subprocess.run(["xdelta3", "-d", "-D", "-c", "-s", src, twin],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            if result.returncode != 0 or result.stdout != target:
                raise ValueError("xdelta3 -d of the twin: %s" % (
                    result.stderr.decode(errors="replace").strip() or "other bytes"))
        except (OSError, ValueError, zlib.error) as e:
            self.fail("delta", where, str(e))
            return
        self.stats["deltas"] += 1


class Meta:
    """A metafile read with every rule the client applies to it."""

    def __init__(self, checker, rel, doc):
        self.rel, self.id, self.ok = rel, rel.split("/")[0], False
        fail = lambda rule, detail: checker.fail(rule, rel, detail)  # noqa: E731
        files, pieces = doc.get("files"), doc.get("pieces")
        if not isinstance(files, list) or not isinstance(pieces, dict):
            fail("document", "\"files\" list or \"pieces\" object missing")
            return
        if not valid_version(doc.get("id")):
            fail("id", repr(doc.get("id")))
        elif doc.get("id") != self.id:
            fail("document", "id %r in the folder of %s" % (doc.get("id"), self.id))
        algorithm = pieces.get("algorithm", "SHA1")
        self.hash = ALGORITHMS.get(algorithm.upper()) if isinstance(algorithm, str) else None
        if self.hash is None:
            fail("algorithm", repr(algorithm))
            return
        size = pieces.get("size")
        if type(size) is not int or not 1 <= size <= MAX_PIECE_SIZE:
            fail("piece-size", repr(size))
            return
        self.size, self.runs, offset, seen, good = size, [], 0, {}, True
        self.names = []  # beside runs
        for n, f in enumerate(files):
            item = "files[%d]" % n
            if not isinstance(f, dict):
                fail("document", item + " is not an object")
                good = False
                continue
            fsize, pad, name = f.get("size", 0), f.get("pad", 0), f.get("name")
            if type(fsize) is not int or fsize < 0:
                fail("size", "%s: %r" % (item, fsize))
                good = False
                continue
            if type(pad) is not int or pad < 0:
                fail("pad", "%s: %r" % (item, pad))
                good = False
                continue
            end = offset + fsize
            if pad and end // size != (end + pad - 1) // size:
                fail("pad", "%s: pad %d crosses a piece boundary at %d" % (item, pad, end))
                good = False
            if name_problem(name):
                fail("name", "%s: %r: %s" % (item, name, name_problem(name)))
                good = False
            elif fold(name) in seen:
                fail("case-duplicate", "%s: %r and %r" % (item, seen[fold(name)], name))
                good = False
            else:
                seen[fold(name)] = name
            if "link" in f or f.get("attr", 0) & ATTR_LINK:
                if link_problem(f.get("link")) or not f.get("attr", 0) & ATTR_LINK:
                    fail("link", "%s: %r" % (item, f.get("link")))
                    good = False
            self.runs.append((offset, fsize, pad))
            self.names.append(name)
            offset = end + pad
        digests = pieces.get("digests")
        if not isinstance(digests, list):
            fail("document", "\"digests\" is not a list")
            return
        width = hashlib.new(self.hash).digest_size
        self.digests = []
        for n, d in enumerate(digests):
            try:
                raw = base64.b64decode(d, validate=True) if isinstance(d, str) else None
            except binascii.Error:
                raw = None
            if raw is None or len(raw) != width:
                fail("digest", "digests[%d]: %r is not %d bytes in Base64" % (n, d, width))
                good = False
                raw = bytes(width)
            self.digests.append(raw)
        wanted = -(-offset // size)
        if len(digests) != wanted:
            fail("digest-count", "%d digests for %d bytes: %d expected" % (
                len(digests), offset, wanted))
            good = False
        for name, text in (doc.get("masks") or {}).items():
            try:
                bits = base64.b64decode(text, validate=True)
            except (binascii.Error, TypeError):
                bits = None
            spare = (-len(digests)) % 8
            if bits is None or len(bits) != (len(digests) + 7) // 8 or \
                    (spare and bits[-1] & ((1 << spare) - 1)):
                fail("mask", "%s: %r" % (name, text))
                good = False
        self.ok = good

    def layout(self, index):
        """(length, pad) runs of piece `index`, from the file entries."""
        lo, hi, out = index * self.size, (index + 1) * self.size, []
        for offset, size, pad in self.runs:
            data = (max(offset, lo), min(offset + size, hi))
            pads = (max(offset + size, lo), min(offset + size + pad, hi))
            n, p = max(0, data[1] - data[0]), max(0, pads[1] - pads[0])
            if n or p:
                out.append((n, p))
        return out


def check(args):
    checker = Checker(os.path.abspath(args.out), args.ca)
    failures = checker.run()
    for rule, where, detail in failures:
        print("FAIL %s %s: %s" % (rule, where, detail))
    if not failures:
        print("ok: %(documents)d documents, %(pieces)d pieces, %(deltas)d deltas" % checker.stats)
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("publish", help="write the content of version trees")
    p.add_argument("--out", required=True)
    p.add_argument("--base-url", required=True, help="URL the output is served under")
    p.add_argument("--repository", required=True, help="the alias key")
    p.add_argument("--version", action="append", default=[], metavar="ID=TREE",
                   help="oldest first; the last is the published one")
    p.add_argument("--alias-name", default="alias.json")
    p.add_argument("--piece-size", type=int, default=1 << 20)
    p.add_argument("--algorithm", default="SHA1")
    p.add_argument("--pads", choices=["none", "align"], default="none")
    p.add_argument("--compress", choices=["none", "zlib", "gzip"], default="none")
    p.add_argument("--no-symlinks", action="store_true")
    p.add_argument("--no-empty-files", action="store_true")
    p.add_argument("--attributes", action="store_true", help="write \"attr\" (read-only)")
    p.add_argument("--whole-seconds", action="store_true", help="mtimes without fractions")
    p.add_argument("--mask", action="append", default=[], metavar="NAME=GLOB[,GLOB]")
    p.add_argument("--piece-extension", default=PIECE_EXTENSION)
    p.add_argument("--delta-extension", default=DELTA_EXTENSION)
    p.add_argument("--no-deltas", action="store_true", help="full catalogs only")
    p.add_argument("--delta-max-source", type=int, default=16 << 20,
                   help="bytes of old pieces a delta may use (at most 128 MiB)")
    p.add_argument("--jobs", type=int, default=1, help="processes making deltas")
    p.add_argument("--config-json", help="JSON object merged into every catalog's config")
    p.add_argument("--sign-key", help="PEM private key: documents become compact JWS")
    p.add_argument("--sign-chain", help="PEM certificates for \"x5c\", signer first")
    p.add_argument("--sign-alg", choices=["RS256", "RS384", "RS512"], default="RS256")
    p.add_argument("--break", dest="breaks", action="append", default=[],
                   metavar="RULE[=VALUE]", help="break one rule on purpose: " +
                   ", ".join(sorted(BREAKS)))
    c = sub.add_parser("check", help="self-check a published output")
    c.add_argument("out")
    c.add_argument("--ca", help="PEM certificate the signing chains must end in")
    args = parser.parse_args()
    try:
        if args.command == "publish":
            if args.sign_key and not args.sign_chain:
                raise PublishError("--sign-key needs --sign-chain")
            if not 0 <= args.delta_max_source <= MAX_SOURCE_BYTES:
                raise PublishError("--delta-max-source must be 0 to %d" % MAX_SOURCE_BYTES)
            return publish(args)
        return check(args)
    except PublishError as e:
        print("publish.py: error: %s" % e, file=sys.stderr)
        return 2
    except subprocess.CalledProcessError as e:
        print("publish.py: error: %s failed (%d)" % (e.cmd[0], e.returncode), file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
