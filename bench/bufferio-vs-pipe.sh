#!/usr/bin/env bash
# BufferIO between two threads against pipe(2) between two threads, both
# inside one process of bench/stream_bench (so neither side pays for starting
# a program): 256 MiB in 64 KiB writes, read 64 KiB at a time and then 4 KiB
# at a time (a backlog the reads take in small pieces). Five rounds, each
# running ours and then the pipe once, each under perf stat; prints both
# medians per read size and ours divided by the pipe's (above 1: we are
# faster). Reports, never asserts.
# Usage: bench/bufferio-vs-pipe.sh [build-dir]   (default build/bench; it is
# configured and built with -DHOST_BENCH=ON in Release when missing)
# Run it on two cores as the figures are given: taskset -c 0,1 bench/...
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/bench}"
. "$root/bench/bench-build.sh"
bench_build "$build" stream_bench
unset BUFFERIO_MB  # both sides move 256 MiB
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for round in 1 2 3 4 5; do
  bench_perf "bufferio ours round $round" "$build/bench/stream_bench" --benchmark_format=json \
    --benchmark_filter='^BM_BufferIOPipe/' >"$work/ours.$round.json"
  bench_perf "bufferio pipe round $round" "$build/bench/stream_bench" --benchmark_format=json \
    --benchmark_filter='^BM_PipeThreads/' >"$work/pipe.$round.json"
done
python3 - "$work" <<'PY'
import json, os, statistics, sys

def rates(side):
    # One list per read size (64 KiB, 4 KiB), one MB/s per round.
    rounds = [json.load(open(os.path.join(sys.argv[1], "%s.%d.json" % (side, r))))["benchmarks"] for r in range(1, 6)]
    return [[rows[i]["bytes_per_second"] / 1e6 for rows in rounds] for i in range(2)]

ours, pipe = rates("ours"), rates("pipe")
for i, reads in enumerate(["64 KiB", "4 KiB"]):
    a, b = statistics.median(ours[i]), statistics.median(pipe[i])
    print("%s reads: rounds ours MB/s %s; pipe MB/s %s" % (
        reads, " ".join("%.0f" % v for v in ours[i]), " ".join("%.0f" % v for v in pipe[i])))
    print("%s reads: BufferIO %.0f MB/s, pipe %.0f MB/s, ratio %.2f" % (reads, a, b, a / b))
PY
