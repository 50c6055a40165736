#!/usr/bin/env bash
# Loopback TCP throughput of an AsyncSocket pair on the worker pool against
# a plain loop (a sending thread and an edge-triggered epoll reader), 512
# MiB each, in the same run: five rounds, each running ours and then the
# plain loop; prints both medians and ours divided by the plain loop's
# (above 1: we are faster). Reports, never asserts.
# Usage: bench/asyncsocket-vs-epoll.sh [build-dir]   (default build/bench)
# Run it on two cores as the figures are given: taskset -c 0,1 bench/...
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/bench}"
source "$root/bench/bench-build.sh"
bench_build "$build" socket_bench
python3 - "$build/bench/socket_bench" <<'PY'
import json, statistics, subprocess, sys
bench = sys.argv[1]
ours, plain = [], []
for _ in range(5):
    for name, into in (("BM_AsyncSocketLoopback", ours), ("BM_PlainEpollLoopback", plain)):
        out = subprocess.run([bench, "--benchmark_format=json",
                              "--benchmark_filter=^%s/" % name], check=True,
                             capture_output=True, text=True).stdout
        into.append(json.loads(out)["benchmarks"][0]["bytes_per_second"] / 1e6)
a, b = statistics.median(ours), statistics.median(plain)
print("rounds ours MB/s:  " + " ".join("%.0f" % v for v in ours))
print("rounds epoll MB/s: " + " ".join("%.0f" % v for v in plain))
print("AsyncSocket %.0f MB/s, plain epoll loop %.0f MB/s, ratio %.2f" % (a, b, a / b))
PY
