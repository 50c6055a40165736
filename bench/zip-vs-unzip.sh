#!/usr/bin/env bash
# Zip extraction MB/s of ours (bench/zip_bench.cpp) beside `unzip -p` into
# /dev/null on the same three archives (stored, deflated, deflated and
# encrypted), made here with Info-ZIP's zip from about 64 MB of mixed
# files. unzip is timed as the median of five runs, start-up included.
# Reports, never asserts.
# Usage: bench/zip-vs-unzip.sh [build-dir]   (default build/bench; it is
# configured and built with -DHOST_BENCH=ON in Release when missing)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/bench}"
. "$root/bench/bench-build.sh"
. "$root/bench/bench-timed.sh"
bench_build "$build" zip_bench
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
password="bench-password"

mkdir -p "$work/src"
python3 - "$work/src" <<'PY'
import os, random, sys
random.seed(7)
words = [("w%d" % i).encode() for i in range(2000)]
for i in range(32):
    with open(os.path.join(sys.argv[1], "text%02d.txt" % i), "wb") as f:
        f.write(b" ".join(random.choice(words) for _ in range(300000)))
    with open(os.path.join(sys.argv[1], "noise%02d.bin" % i), "wb") as f:
        f.write(os.urandom(300000))
PY
(cd "$work/src" && zip -q -0 -r "$work/stored.zip" . && zip -q -r "$work/deflated.zip" . &&
  zip -q -r -P "$password" "$work/encrypted.zip" .)
total=$(du -sb "$work/src" | cut -f1)

HOST_BENCH_ZIP_DIR="$work" HOST_BENCH_ZIP_PASSWORD="$password" bench_quiet bench_perf "zip ours" \
  "$build/bench/zip_bench" --benchmark_format=json >"$work/ours.json"

for kind in stored deflated encrypted; do
  for round in 1 2 3 4 5; do
    bench_timed "zip unzip $kind round $round" "$work/seconds" \
      unzip -p -P "$password" "$work/$kind.zip" >/dev/null
    echo "$kind $(tail -n 1 "$work/seconds")" >>"$work/unzip.txt"
  done
done

python3 - "$work" "$total" <<'PY'
import json, statistics, sys
work, total = sys.argv[1], int(sys.argv[2])
ours = {b["name"].split("/")[1]: b for b in json.load(open(work + "/ours.json"))["benchmarks"]}
times = {}
for line in open(work + "/unzip.txt"):
    kind, seconds = line.split()
    times.setdefault(kind, []).append(float(seconds))
print("%-10s %10s %12s %7s" % ("archive", "ours MB/s", "unzip MB/s", "ratio"))
for kind in ("stored", "deflated", "encrypted"):
    mine = ours[kind]["bytes_per_second"] / 1e6 if kind in ours else 0.0
    theirs = total / statistics.median(times[kind]) / 1e6
    print("%-10s %10.1f %12.1f %7.2f" % (kind, mine, theirs, mine / theirs if theirs else 0))
PY
