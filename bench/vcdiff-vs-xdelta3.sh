#!/usr/bin/env bash
# Delta decoding of one large file, like with like: each side runs as one
# process that reads the same source file and the same delta (ours in our
# dialect, xdelta3 its RFC 3284 twin, window for window the same
# instructions) and writes the same target file: `vcdiff_bench --decode
# SOURCE DELTAS TARGET` against `xdelta3 -d -s SOURCE TWIN TARGET` (with a
# source buffer as large as the source, as ours holds it whole). Start-up is
# part of both runs and nothing is taken off. Three rounds, each running ours
# and then xdelta3 once, each under perf stat; prints target MB/s of both
# (medians) and ours divided by xdelta3's (above 1: we are faster). Reports,
# never asserts.
# The file: a random source of MB MiB, and a target made of it with moves,
# edits, runs, inserts and repeats, cut into windows of 4 MiB, each encoded
# by xdelta3 against the whole source and transcoded by
# tools/publish/vcdiff_transcode.py; both outputs are checked once against
# the target.
# Usage: bench/vcdiff-vs-xdelta3.sh [build-dir] [MB]   (default build/bench, 128)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/bench}"
mb="${2:-128}"
. "$root/bench/bench-build.sh"
. "$root/bench/bench-timed.sh"
bench_build "$build" vcdiff_bench
data="$build/vcdiff-file-$mb"
if [ ! -f "$data/done" ]; then
  rm -rf "$data"
  mkdir -p "$data"
  python3 - "$root/tools/publish" "$data" "$mb" <<'PY'
import os, random, subprocess, sys
sys.path.insert(0, sys.argv[1])
import vcdiff_transcode as vt

out, size = sys.argv[2], int(sys.argv[3]) << 20
window = 4 << 20
rng = random.Random(49)
source = rng.randbytes(size)
# About 5 % of the target new or moved; the rest copies of the source.
target = bytearray(source)
for _ in range(max(1, size >> 16)):
    at = rng.randrange(0, len(target))
    op = rng.choice(["edit", "insert", "run", "move", "twice"])
    if op == "edit":
        n = rng.randrange(1, 2000)
        target[at:at + n] = rng.randbytes(n)
    elif op == "insert":
        target[at:at] = rng.randbytes(rng.randrange(1, 8000))
    elif op == "run":
        target[at:at] = bytes([rng.randrange(256)]) * rng.randrange(1, 8000)
    elif op == "move":
        n = rng.randrange(1, 65536)
        start = rng.randrange(0, len(target) - n)
        piece = target[start:start + n]
        del target[start:start + n]
        target[at:at] = piece
    else:
        piece = rng.randbytes(rng.randrange(4, 3000))
        target[at:at] = piece + piece
target = bytes(target[:size])
paths = {k: os.path.join(out, k) for k in ("source", "target", "rfc", "deltas", "twin")}
open(paths["source"], "wb").write(source)
open(paths["target"], "wb").write(target)
subprocess.run(["xdelta3", "-e", "-f", "-D", "-n", "-S", "none", "-A", "-W", str(window),
                "-B", str(max(size, window)), "-s", paths["source"], paths["target"], paths["rfc"]],
               check=True)
rfc = open(paths["rfc"], "rb").read()
# Split xdelta3's file into its windows: each becomes a one-window file for
# the transcoder, which rebases it onto the whole source.
r = vt.Reader(rfc)
if r.take(4) != b"\xd6\xc3\xc4\x00" or r.byte() != 0:
    raise SystemExit("xdelta3 wrote an unexpected file header")
head = rfc[:r.pos]
deltas = [window.to_bytes(4, "little")]
twin = [b"\xd6\xc3\xc4\x00\x00"]
while r.pos < len(rfc):
    start = r.pos
    indicator = r.byte()
    if indicator & 0x03:
        r.integer()
        r.integer()
    r.take(r.integer())
    ours, rfc_twin = vt.transcode(head + rfc[start:r.pos], size, 0, 1)
    deltas += [len(ours).to_bytes(4, "little"), ours]
    twin.append(rfc_twin[5:])
open(paths["deltas"], "wb").write(b"".join(deltas))
open(paths["twin"], "wb").write(b"".join(twin))
os.remove(paths["rfc"])
print("vcdiff: %d MiB target in %d windows, delta %d bytes ours, %d bytes RFC"
      % (size >> 20, len(twin) - 1, os.path.getsize(paths["deltas"]),
         os.path.getsize(paths["twin"])))
PY
  touch "$data/done"
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
ours=("$build/bench/vcdiff_bench" --decode "$data/source" "$data/deltas" "$work/ours.out")
theirs=(xdelta3 -d -f -B "$(stat -c %s "$data/source")" -s "$data/source" "$data/twin"
  "$work/xdelta3.out")
"${ours[@]}" && "${theirs[@]}"
cmp -s "$work/ours.out" "$data/target" || { echo "vcdiff: our decoding differs from the target" >&2; exit 1; }
cmp -s "$work/xdelta3.out" "$data/target" || { echo "vcdiff: xdelta3's decoding differs from the target" >&2; exit 1; }
for round in 1 2 3; do
  rm -f "$work/ours.out" "$work/xdelta3.out"
  bench_timed "vcdiff ours round $round" "$work/ours.times" "${ours[@]}"
  bench_timed "vcdiff xdelta3 round $round" "$work/xdelta3.times" "${theirs[@]}"
done
python3 - "$(stat -c %s "$data/target")" "$work" <<'PY'
import os, statistics, sys
size = int(sys.argv[1])
rates = {side: [size / float(s) / 1e6 for s in open(os.path.join(sys.argv[2], side + ".times"))]
         for side in ("ours", "xdelta3")}
a, b = statistics.median(rates["ours"]), statistics.median(rates["xdelta3"])
print("rounds ours MB/s: " + " ".join("%.0f" % v for v in rates["ours"]))
print("rounds xdelta3 MB/s: " + " ".join("%.0f" % v for v in rates["xdelta3"]))
print("decode MB/s of one %d MiB file, each one process: ours %.0f xdelta3 %.0f ratio %.2f"
      % (size >> 20, a, b, a / b))
PY
