#!/usr/bin/env bash
# One-shot SHA-256 of 16 bytes (Hash_ComputeBuffer) against the same digest
# through a reused Hash object, and HMAC_Compute against a reused HMAC, in
# one run: five rounds each, the median rates divided (above 1: the one-shot
# is faster). Reports, never asserts.
# Usage: bench/sha-oneshot.sh [build-dir]   (default build/bench; configured
# and built with -DHOST_BENCH=ON in Release when missing)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/bench}"
if [ ! -x "$build/bench/hash_bench" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOST_BENCH=ON \
    -DHOST_TESTS=OFF >/dev/null
  cmake --build "$build" --target hash_bench >/dev/null
fi
. "$root/bench/bench-build.sh"
. "$root/bench/bench-timed.sh"
# Both sides are rows of one hash_bench process: one perf line for the run.
bench_quiet bench_perf "sha-oneshot ours and reused" "$build/bench/hash_bench" \
  --benchmark_filter='(OneShot|Reused)/16$' \
  --benchmark_repetitions=5 --benchmark_min_time="${SECONDS_PER_RUN:-0.5}" \
  --benchmark_format=json | python3 -c '
import json, statistics, sys
rounds = {}
for b in json.load(sys.stdin)["benchmarks"]:
    if b.get("run_type") == "iteration":
        rounds.setdefault(b["run_name"], []).append(b["real_time"])
def median(name):
    return statistics.median(rounds[name])
for label, one, reused in (("SHA-256 of 16 bytes", "BM_SHA256OneShot/16", "BM_SHA256Reused/16"),
                           ("HMAC-SHA-256 of 16 bytes", "BM_HMACSHA256OneShot/16",
                            "BM_HMACSHA256Reused/16")):
    a, b = median(one), median(reused)
    print("%-26s one-shot %8.1f ns  reused %8.1f ns  ratio %.2f" % (label, a, b, b / a))
'
