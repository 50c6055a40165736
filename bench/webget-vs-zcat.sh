#!/usr/bin/env bash
# Chunked gzip decoding in inflated MB/s: ours (bench/webget_bench, the
# request's body steps over a chunked gzip answer) beside `zcat` of the
# same gzip data to /dev/null, and the ratio (above 1: faster). zcat's
# start-up, timed on an empty member, is taken off. Reports, never asserts.
# Usage: bench/webget-vs-zcat.sh [build-dir] [megabytes]   (default build/bench, 64)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/bench}"
megabytes="${2:-64}"
. "$root/bench/bench-build.sh"
. "$root/bench/bench-timed.sh"
bench_build "$build" webget_bench
data="$build/webget-bench"
mkdir -p "$data"
if [ ! -f "$data/body.chunked" ] || [ "$(cat "$data/size" 2>/dev/null)" != "$megabytes" ]; then
  python3 - "$data" "$megabytes" <<'PY'
import gzip, os, random, sys
folder, megabytes = sys.argv[1], int(sys.argv[2])
rng = random.Random(22)
words = [("".join(rng.choice("abcdefghijklmnop") for _ in range(rng.randint(2, 9)))).encode()
         for _ in range(4000)]
lines, size = [], 0
while size < megabytes * 1000000:
    line = b" ".join(rng.choice(words) for _ in range(12)) + b" %d\n" % rng.getrandbits(40)
    lines.append(line)
    size += len(line)
packed = gzip.compress(b"".join(lines), 6)
open(os.path.join(folder, "body.gz"), "wb").write(packed)
with open(os.path.join(folder, "body.chunked"), "wb") as out:
    for at in range(0, len(packed), 16384):  # nginx's gzip buffers
        piece = packed[at:at + 16384]
        out.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
    out.write(b"0\r\n\r\n")
open(os.path.join(folder, "size"), "w").write(str(megabytes))
PY
fi
ours=$(WEBGET_BENCH_DIR="$data" bench_quiet bench_perf "webget-gzip ours" \
  "$build/bench/webget_bench" --benchmark_format=json \
  --benchmark_repetitions=5 --benchmark_report_aggregates_only=true |
  python3 -c 'import json,sys
b=[x for x in json.load(sys.stdin)["benchmarks"] if x.get("aggregate_name")=="median"]
print(b[0]["bytes_per_second"])')
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
gzip -c </dev/null >"$work/empty.gz"
for i in $(seq 10); do
  bench_timed "webget-gzip zcat start-up $i" "$work/startup.times" zcat "$work/empty.gz" >/dev/null
done
for round in 1 2 3 4 5; do
  bench_timed "webget-gzip zcat round $round" "$work/zcat.times" zcat "$data/body.gz" >/dev/null
done
python3 - "$data" "$ours" "$work" <<'PY'
import gzip, os, statistics, sys
folder, ours, work = sys.argv[1], float(sys.argv[2]), sys.argv[3]
startup = min(float(s) for s in open(os.path.join(work, "startup.times")))
inflated = len(gzip.decompress(open(os.path.join(folder, "body.gz"), "rb").read()))
seconds = statistics.median(float(s) for s in open(os.path.join(work, "zcat.times"))) - startup
theirs = inflated / seconds
print("chunked gzip MB/s ours %.0f zcat %.0f ratio %.2f (zcat start-up %.1f ms taken off)"
      % (ours / 1e6, theirs / 1e6, ours / theirs, startup * 1e3))
PY
