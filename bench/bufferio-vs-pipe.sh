#!/usr/bin/env bash
# BufferIO between two threads against a pipe (dd through cat), 256 MiB in
# 64 KiB writes and reads, in the same run: five rounds, each running ours
# and then the pipe once; prints both medians and ours divided by the pipe's
# (above 1: we are faster); also the same with 4 KiB reads (a backlog the
# reads take in small pieces). Reports, never asserts.
# Usage: bench/bufferio-vs-pipe.sh [build-dir]   (default build/bench; it is
# configured and built with -DHOST_BENCH=ON in Release when missing)
# Run it on two cores as the figures are given: taskset -c 0,1 bench/...
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/bench}"
if [ ! -x "$build/bench/stream_bench" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOST_BENCH=ON \
    -DHOST_TESTS=OFF >/dev/null
  cmake --build "$build" --target stream_bench >/dev/null
fi
unset BUFFERIO_MB  # the pipe side moves 256 MiB too
python3 - "$build/bench/stream_bench" <<'PY'
import json, statistics, subprocess, sys, time
bench = sys.argv[1]
total = 256 << 20
ours, pipe, small = [], [], []
for _ in range(5):
    out = subprocess.run([bench, "--benchmark_format=json",
                          "--benchmark_filter=^BM_BufferIOPipe/"], check=True,
                         capture_output=True, text=True).stdout
    rows = json.loads(out)["benchmarks"]
    ours.append(rows[0]["bytes_per_second"] / 1e6)
    small.append(rows[1]["bytes_per_second"] / 1e6)
    start = time.perf_counter()
    subprocess.run("dd if=/dev/zero bs=64K count=4096 status=none | cat >/dev/null",
                   shell=True, check=True)
    pipe.append(total / (time.perf_counter() - start) / 1e6)
a, b = statistics.median(ours), statistics.median(pipe)
print("rounds ours MB/s: " + " ".join("%.0f" % v for v in ours))
print("rounds pipe MB/s: " + " ".join("%.0f" % v for v in pipe))
print("BufferIO %.0f MB/s, pipe %.0f MB/s, ratio %.2f" % (a, b, a / b))
print("BufferIO with 4 KiB reads %.0f MB/s, ratio %.2f" % (statistics.median(small),
                                                           statistics.median(small) / b))
PY
