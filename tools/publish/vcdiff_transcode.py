#!/usr/bin/env python3
"""Delta transcoder: xdelta3 encodes one window of a target against a source
(-e -D -n -S none -A -W <size>); this script reads its RFC 3284 instructions,
rebases their addresses onto the whole source run and writes them twice:
in our dialect (no file header; the window header without the delta
encoding and target lengths, with the source piece index and count; the
byte of a RUN in the instructions section) and as an RFC 3284 twin that
`xdelta3 -d` must turn into the target.

  vcdiff_transcode.py SOURCE TARGET DELTA TWIN [--index N --count N]
  vcdiff_transcode.py --pairs N --seed S --out DIR
      writes N random pairs (runs, moves, edits, appends; up to 1 MiB) as
      DIR/<i>.source, .target, .delta, .twin, checks every twin with
      `xdelta3 -d`, and lists them in DIR/pairs.txt (one name a line).
"""
import argparse
import os
import random
import subprocess
import sys
import tempfile

NOOP, ADD, RUN, COPY = 0, 1, 2, 3
NEAR, SAME = 4, 3


def default_table():
    """The RFC 3284 default code table: 256 pairs of (type, size, mode)."""
    none = (NOOP, 0, 0)
    table = [((RUN, 0, 0), none)]
    table += [((ADD, size, 0), none) for size in range(18)]
    for mode in range(9):
        table.append(((COPY, 0, mode), none))
        table += [((COPY, size, mode), none) for size in range(4, 19)]
    for mode in range(6):
        for add in range(1, 5):
            for copy in range(4, 7):
                table.append(((ADD, add, 0), (COPY, copy, mode)))
    for mode in range(6, 9):
        for add in range(1, 5):
            table.append(((ADD, add, 0), (COPY, 4, mode)))
    for mode in range(9):
        table.append(((COPY, 4, mode), (ADD, 1, 0)))
    assert len(table) == 256
    return table


TABLE = default_table()


class Reader:
    def __init__(self, data, pos=0, end=None):
        self.data, self.pos = data, pos
        self.end = len(data) if end is None else end

    def byte(self):
        if self.pos >= self.end:
            raise ValueError("section ends early")
        b = self.data[self.pos]
        self.pos += 1
        return b

    def integer(self):
        value = 0
        while True:
            b = self.byte()
            value = (value << 7) | (b & 0x7F)
            if not b & 0x80:
                return value

    def take(self, n):
        if self.pos + n > self.end:
            raise ValueError("section ends early")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out


def integer(value):
    groups = [value & 0x7F]
    value >>= 7
    while value:
        groups.append((value & 0x7F) | 0x80)
        value >>= 7
    return bytes(reversed(groups))


class Cache:
    def __init__(self):
        self.near, self.next, self.same = [0] * NEAR, 0, [0] * (SAME * 256)

    def update(self, address):
        self.near[self.next] = address
        self.next = (self.next + 1) % NEAR
        self.same[address % (SAME * 256)] = address

    def decode(self, reader, here, mode):
        if mode == 0:
            address = reader.integer()
        elif mode == 1:
            address = here - reader.integer()
        elif mode < 2 + NEAR:
            address = self.near[mode - 2] + reader.integer()
        else:
            address = self.same[(mode - 2 - NEAR) * 256 + reader.byte()]
        self.update(address)
        return address

    def encode(self, address, here):
        """The cheapest mode and its bytes, as an RFC 3284 encoder picks."""
        slot = address % (SAME * 256)
        if self.same[slot] == address:
            mode, encoded = 2 + NEAR + slot // 256, bytes([slot % 256])
        else:
            mode, encoded = 0, integer(address)
            for m, value in [(1, here - address)] + [
                    (2 + i, address - n) for i, n in enumerate(self.near)]:
                if value >= 0 and len(integer(value)) < len(encoded):
                    mode, encoded = m, integer(value)
        self.update(address)
        return mode, encoded


def read_rfc(delta, source_length):
    """Instructions of the single window of an RFC 3284 file, with COPY
    addresses as ("source", offset) or ("target", offset)."""
    r = Reader(delta)
    if r.take(4) != b"\xd6\xc3\xc4\x00":
        raise ValueError("not a VCDIFF file")
    header = r.byte()
    if header & 0x01:
        raise ValueError("secondary compression")
    if header & 0x02:
        raise ValueError("own code table")
    if header & 0x04:
        r.take(r.integer())
    indicator = r.byte()
    segment_size = segment_position = 0
    if indicator & 0x03:
        if indicator & 0x02:
            raise ValueError("target window")
        segment_size, segment_position = r.integer(), r.integer()
        assert segment_position + segment_size <= source_length
    r.integer()  # delta encoding length
    target_length = r.integer()
    if r.byte() != 0:
        raise ValueError("compressed sections")
    data_length, inst_length, addr_length = r.integer(), r.integer(), r.integer()
    if indicator & 0x04:
        r.take(4)
    data = Reader(delta, r.pos, r.pos + data_length)
    inst = Reader(delta, data.end, data.end + inst_length)
    addr = Reader(delta, inst.end, inst.end + addr_length)
    if addr.end != len(delta):
        raise ValueError("more than one window")
    cache, out, produced = Cache(), [], 0
    while inst.pos < inst.end:
        for kind, size, mode in TABLE[inst.byte()]:
            if kind == NOOP:
                continue
            if size == 0:
                size = inst.integer()
            if kind == ADD:
                out.append((ADD, data.take(size)))
            elif kind == RUN:
                out.append((RUN, size, data.byte()))
            else:
                a = cache.decode(addr, produced + segment_size, mode)
                if a < segment_size:
                    out.append((COPY, size, "source", segment_position + a))
                else:
                    out.append((COPY, size, "target", a - segment_size))
            produced += size
    assert produced == target_length, (produced, target_length)
    return out


OPCODES = {halves: code for code, halves in reversed(list(enumerate(TABLE)))}


def encode(instructions, source_length, dialect):
    """Sections of the instructions against the whole source (segment size
    = source length, position 0). dialect: RUN bytes in the instructions."""
    data, inst, addr = bytearray(), bytearray(), bytearray()
    cache, produced = Cache(), 0
    halves = []  # (kind, size, mode, extra instruction bytes) per instruction
    for ins in instructions:
        if ins[0] == ADD:
            data += ins[1]
            halves.append((ADD, len(ins[1]), 0, b""))
            produced += len(ins[1])
        elif ins[0] == RUN:
            _, size, byte = ins
            if dialect:
                halves.append((RUN, size, 0, bytes([byte])))
            else:
                data.append(byte)
                halves.append((RUN, size, 0, b""))
            produced += size
        else:
            _, size, where, offset = ins
            address = offset if where == "source" else source_length + offset
            mode, encoded = cache.encode(address, produced + source_length)
            addr += encoded
            halves.append((COPY, size, mode, b""))
            produced += size
    i = 0
    while i < len(halves):
        kind, size, mode, extra = halves[i]
        if i + 1 < len(halves) and not extra:
            k2, s2, m2, e2 = halves[i + 1]
            code = OPCODES.get(((kind, size, mode), (k2, s2, m2)))
            if code is not None and not e2:
                inst.append(code)
                i += 2
                continue
        code = OPCODES.get(((kind, size, mode), (NOOP, 0, 0)))
        if code is not None and size != 0:
            inst.append(code)
        else:
            inst.append(OPCODES[((kind, 0, mode), (NOOP, 0, 0))])
            inst += integer(size)
        inst += extra
        i += 1
    return bytes(data), bytes(inst), bytes(addr), produced


def transcode(rfc, source_length, index, count):
    instructions = read_rfc(rfc, source_length)
    data, inst, addr, target_length = encode(instructions, source_length, True)
    ours = bytes([0x08]) + integer(source_length) + integer(0) + integer(0) + integer(0)
    ours += integer(len(data)) + integer(len(inst)) + integer(len(addr))
    ours += integer(index) + integer(count) + data + inst + addr
    data, inst, addr, _ = encode(instructions, source_length, False)
    body = integer(target_length) + b"\x00" + integer(len(data)) + integer(len(inst))
    body += integer(len(addr)) + data + inst + addr
    twin = b"\xd6\xc3\xc4\x00\x00" + bytes([0x01]) + integer(source_length) + integer(0)
    twin += integer(len(body)) + body
    return ours, twin


def xdelta_encode(source_path, target_path):
    size = max(os.path.getsize(source_path), os.path.getsize(target_path), 16384)
    result = subprocess.run(["xdelta3", "-e", "-D", "-n", "-S", "none", "-A", "-W", str(size), "-f",
                             "-c", "-s", source_path, target_path],
                            stdout=subprocess.PIPE, check=True)
    return result.stdout


def transcode_files(source, target, delta, twin, index=0, count=1):
    ours, rfc_twin = transcode(xdelta_encode(source, target), os.path.getsize(source), index,
                               count)
    with open(delta, "wb") as f:
        f.write(ours)
    with open(twin, "wb") as f:
        f.write(rfc_twin)
    decoded = subprocess.run(["xdelta3", "-d", "-D", "-c", "-s", source, twin],
                             stdout=subprocess.PIPE, check=True).stdout
    with open(target, "rb") as f:
        if decoded != f.read():
            raise SystemExit("xdelta3 -d of the twin of %s differs from the target" % target)


def random_pair(rng):
    """A source up to 1 MiB and a target made of runs, moves, edits,
    appends, cuts and repeated new bytes of it."""
    size = rng.choice([rng.randrange(1, 4096), rng.randrange(4096, 1 << 20)])
    source = bytearray(rng.randbytes(size))
    # Some sources repeat themselves, so COPYs also come from the target.
    if rng.random() < 0.3:
        chunk = source[:rng.randrange(1, 200)]
        source = bytearray((chunk * (size // len(chunk) + 1))[:size])
    target = bytearray(source)
    for _ in range(rng.randrange(0, 12)):
        op = rng.choice(["run", "move", "edit", "append", "cut", "twice"])
        at = rng.randrange(0, len(target) + 1)
        if op == "run":
            target[at:at] = bytes([rng.randrange(256)]) * rng.randrange(1, 5000)
        elif op == "move":
            n = rng.randrange(1, 1 + min(65536, len(target)))
            start = rng.randrange(0, len(target) - n + 1)
            piece = target[start:start + n]
            del target[start:start + n]
            at = rng.randrange(0, len(target) + 1)
            target[at:at] = piece
        elif op == "edit":
            n = rng.randrange(1, 300)
            target[at:at + n] = rng.randbytes(n)
        elif op == "append":
            target += rng.randbytes(rng.randrange(1, 20000))
        elif op == "twice":
            # New bytes written twice: the second time is a COPY from the
            # target.
            piece = rng.randbytes(rng.randrange(4, 3000))
            target[at:at] = piece + piece
        elif op == "cut" and len(target) > 1:
            del target[at:at + rng.randrange(1, 5000)]
    return bytes(source), bytes(target[:1 << 20])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("files", nargs="*")
    parser.add_argument("--index", type=int, default=0)
    parser.add_argument("--count", type=int, default=1)
    parser.add_argument("--pairs", type=int)
    parser.add_argument("--seed", type=int, default=26)
    parser.add_argument("--out")
    args = parser.parse_args()
    if args.pairs is None:
        if len(args.files) != 4:
            parser.error("SOURCE TARGET DELTA TWIN")
        transcode_files(*args.files, args.index, args.count)
        return 0
    rng = random.Random(args.seed)
    os.makedirs(args.out, exist_ok=True)
    names = []
    for i in range(args.pairs):
        source, target = random_pair(rng)
        base = os.path.join(args.out, str(i))
        with open(base + ".source", "wb") as f:
            f.write(source)
        with open(base + ".target", "wb") as f:
            f.write(target)
        transcode_files(base + ".source", base + ".target", base + ".delta", base + ".twin", i,
                        1 + i % 7)
        names.append(str(i))
    with open(os.path.join(args.out, "pairs.txt"), "w") as f:
        f.write("\n".join(names) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
