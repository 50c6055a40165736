#!/usr/bin/env bash
# Loopback TCP throughput of an AsyncSocket pair on the worker pool against
# a plain loop (a sending thread and an edge-triggered epoll reader), 512
# MiB each, in the same run: five rounds, each running ours and then the
# plain loop; prints both medians and ours divided by the plain loop's
# (above 1: we are faster). Each run prints a perf line (page faults,
# context switches, migrations) as bench_perf does. Reports, never asserts.
# Usage: bench/asyncsocket-vs-epoll.sh [build-dir]   (default build/bench)
# Run it on two cores as the figures are given: taskset -c 0,1 bench/...
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/bench}"
source "$root/bench/bench-build.sh"
bench_build "$build" socket_bench
python3 - "$build/bench/socket_bench" <<'PY'
import json, os, shutil, statistics, subprocess, sys, tempfile
bench = sys.argv[1]
EVENTS = "page-faults,context-switches,cpu-migrations"
perf = None
if os.environ.get("BENCH_PERF", "1") != "0" and shutil.which("perf"):
    if subprocess.run(["perf", "stat", "-e", "page-faults", "true"],
                      capture_output=True).returncode == 0:
        perf = "perf"

def measured(label, command):
    # The command under perf stat, its output untouched; one perf line on stderr.
    if perf is None:
        return subprocess.run(command, check=True, capture_output=True, text=True).stdout
    with tempfile.NamedTemporaryFile("r", suffix=".perf") as counts:
        out = subprocess.run([perf, "stat", "-x,", "-o", counts.name, "-e", EVENTS, "--"] +
                             command, check=True, capture_output=True, text=True).stdout
        found = {}
        for line in counts.read().splitlines():
            fields = line.split(",")
            if len(fields) > 2:
                for event in EVENTS.split(","):
                    if fields[2].startswith(event):
                        found[event] = fields[0]
        sys.stderr.write("perf %s: page-faults %s, context-switches %s, cpu-migrations %s\n" %
                         ((label,) + tuple(found.get(e, "") for e in EVENTS.split(","))))
    return out

ours, plain = [], []
for _ in range(5):
    for name, into in (("BM_AsyncSocketLoopback", ours), ("BM_PlainEpollLoopback", plain)):
        out = measured(name, [bench, "--benchmark_format=json",
                              "--benchmark_filter=^%s/" % name])
        into.append(json.loads(out)["benchmarks"][0]["bytes_per_second"] / 1e6)
a, b = statistics.median(ours), statistics.median(plain)
print("rounds ours MB/s:  " + " ".join("%.0f" % v for v in ours))
print("rounds epoll MB/s: " + " ".join("%.0f" % v for v in plain))
print("AsyncSocket %.0f MB/s, plain epoll loop %.0f MB/s, ratio %.2f" % (a, b, a / b))
PY
