#!/usr/bin/env bash
# The "Unzip" task (bench/unziptask_bench.cpp: a workflow task stepped by
# main ticks run back to back, one 64 KiB reader step per tick) beside
# `unzip -q -o -d` extracting the same ~500 MB archive (half random, half
# text, deflated by Info-ZIP's zip) into a folder on the same disk. Both
# write every file; unzip is the median of three runs, start-up included.
# In the host a tick comes every millisecond, so there the task is also
# bounded by 64 KiB per millisecond; this measures the work per step.
# Reports, never asserts.
# Usage: bench/unzip-task-vs-unzip.sh [build-dir]   (default build/bench)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/bench}"
. "$root/bench/bench-build.sh"
. "$root/bench/bench-timed.sh"
bench_build "$build" unziptask_bench
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/src/text" "$work/src/noise"
for i in $(seq -w 1 8); do
  head -c 32M /dev/urandom >"$work/src/noise/n$i.bin"
  { seq 1 100000000 | head -c 32M >"$work/src/text/t$i.txt"; } || true  # seq ends on SIGPIPE
done
(cd "$work/src" && zip -q -r "$work/archive.zip" .)
total=$(du -sb "$work/src" | cut -f1)
rm -rf "$work/src"

HOST_BENCH_UNZIP_DIR="$work" HOST_BENCH_UNZIP_BYTES="$total" bench_quiet bench_perf \
  "unzip-task ours" "$build/bench/unziptask_bench" --benchmark_format=json >"$work/ours.json"

for round in 1 2 3; do
  rm -rf "$work/peer-out"
  bench_timed "unzip-task unzip round $round" "$work/unzip.txt" \
    unzip -q -o "$work/archive.zip" -d "$work/peer-out"
done
same=no
diff -r "$work/task-out" "$work/peer-out" >/dev/null && same=yes
echo "task output equals unzip's: $same"

python3 - "$work" "$total" <<'PY'
import json, statistics, sys
work, total = sys.argv[1], int(sys.argv[2])
bench = json.load(open(work + "/ours.json"))["benchmarks"][0]
mine = bench["bytes_per_second"] / 1e6
theirs = total / statistics.median(float(l) for l in open(work + "/unzip.txt")) / 1e6
print("%-12s %10s %12s %7s %10s" % ("archive", "ours MB/s", "unzip MB/s", "ratio", "ticks"))
print("%-12s %10.1f %12.1f %7.2f %10d" % ("%d MB" % (total // 1000000), mine, theirs,
                                          mine / theirs if theirs else 0, bench.get("ticks", 0)))
PY
