#!/usr/bin/env bash
# The file task types run from a workflow (bench/filetasks_bench.cpp) beside
# the coreutils doing the same on the same 1 GiB file of random bytes:
# FileHash with SHA-256 beside `sha256sum`, FileCopy beside `cp`. Each side
# is the median of five runs from a warm page cache; ours includes the
# workflow's start and completion, the peers their process start-up.
# Reports, never asserts.
# Usage: bench/filetasks-vs-coreutils.sh [build-dir]   (default build/bench;
# it is configured and built with -DHOST_BENCH=ON in Release when missing)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/bench}"
. "$root/bench/bench-build.sh"
. "$root/bench/bench-timed.sh"
bench_build "$build" filetasks_bench
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

head -c $((1024 * 1024 * 1024)) /dev/urandom >"$work/source.bin"
size=$(stat -c %s "$work/source.bin")
cat "$work/source.bin" >/dev/null  # both sides read from the page cache

HOST_BENCH_FILETASKS_FILE="$work/source.bin" HOST_BENCH_FILETASKS_DIR="$work" \
  bench_quiet bench_perf "filetasks ours" "$build/bench/filetasks_bench" \
  --benchmark_format=json >"$work/ours.json"

for round in 1 2 3 4 5; do
  bench_timed "filetasks sha256sum round $round" "$work/seconds" \
    sha256sum "$work/source.bin" >/dev/null
  echo "hash $(tail -n 1 "$work/seconds")" >>"$work/peers.txt"
  bench_timed "filetasks cp round $round" "$work/seconds" cp "$work/source.bin" "$work/peer.bin"
  echo "copy $(tail -n 1 "$work/seconds")" >>"$work/peers.txt"
  rm -f "$work/peer.bin"
done

python3 - "$work" "$size" <<'PY'
import json, statistics, sys
work, size = sys.argv[1], int(sys.argv[2])
ours = {}
for b in json.load(open(work + "/ours.json"))["benchmarks"]:
    ours[b["name"].split("/")[0]] = b
times = {}
for line in open(work + "/peers.txt"):
    kind, seconds = line.split()
    times.setdefault(kind, []).append(float(seconds))
rows = [("FileHash sha256", "BM_FileHashSha256", "hash", "sha256sum"),
        ("FileCopy", "BM_FileCopy", "copy", "cp")]
print("%-16s %10s %10s %-10s %7s" % ("task", "ours MB/s", "peer MB/s", "peer", "ratio"))
for label, name, kind, peer in rows:
    mine = ours[name]["bytes_per_second"] / 1e6 if name in ours else 0.0
    theirs = size / statistics.median(times[kind]) / 1e6
    print("%-16s %10.1f %10.1f %-10s %7.2f" % (label, mine, theirs, peer,
                                               mine / theirs if theirs else 0))
PY
