#!/usr/bin/env bash
# Delta decoding in target MB/s: ours (bench/vcdiff_bench) beside `xdelta3 -d`
# of the RFC twins of the same windows (tools/publish/vcdiff_transcode.py writes
# both), and the ratio (above 1: faster). xdelta3 runs once per twin, so
# its start-up, timed on a one-byte twin, is taken off each run. Reports,
# never asserts.
# Usage: bench/vcdiff-vs-xdelta3.sh [build-dir] [pairs]   (default build/bench, 40)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/bench}"
count="${2:-40}"
. "$root/bench/bench-build.sh"
bench_build "$build" vcdiff_bench
pairs="$build/vcdiff-pairs"
if [ ! -f "$pairs/pairs.txt" ] || [ "$(wc -l <"$pairs/pairs.txt")" -ne "$count" ]; then
  rm -rf "$pairs"
  python3 "$root/tools/publish/vcdiff_transcode.py" --pairs "$count" --seed 7 --out "$pairs"
fi
ours=$(VCDIFF_BENCH_DIR="$pairs" "$build/bench/vcdiff_bench" --benchmark_format=json 2>/dev/null |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["benchmarks"][0]["bytes_per_second"])')
python3 - "$pairs" "$ours" <<'PY'
import os, subprocess, sys, tempfile, time
pairs, ours = sys.argv[1], float(sys.argv[2])
names = open(os.path.join(pairs, "pairs.txt")).read().split()
tmp = tempfile.mkdtemp()
one = os.path.join(tmp, "one")
open(one, "wb").write(b"x")
subprocess.run(["xdelta3", "-e", "-f", "-n", "-S", "none", "-A", "-s", one, one, one + ".twin"],
               check=True)
def run(source, twin):
    start = time.perf_counter()
    subprocess.run(["xdelta3", "-d", "-c", "-s", source, twin], stdout=subprocess.DEVNULL,
                   check=True)
    return time.perf_counter() - start
startup = min(run(one, one + ".twin") for _ in range(20))
total = seconds = 0.0
for name in names:
    base = os.path.join(pairs, name)
    best = min(run(base + ".source", base + ".twin") for _ in range(3))
    seconds += max(best - startup, 1e-6)
    total += os.path.getsize(base + ".target")
theirs = total / seconds
print("decode MB/s ours %.0f xdelta3 %.0f ratio %.2f (xdelta3 start-up %.1f ms taken off)"
      % (ours / 1e6, theirs / 1e6, ours / theirs, startup * 1e3))
PY
