#!/usr/bin/env bash
# RSA-2048 verifications per second, ours against `openssl speed rsa2048`,
# in the same run: five rounds, each timing both one after the other, then
# the median of each side and their ratio (above 1: we are faster), and the
# median of the rounds' own ratios (steadier on a busy machine). Reports,
# never asserts. Pin it for steady figures: taskset -c 0,1 bench/rsa-vs-openssl.sh
# Usage: bench/rsa-vs-openssl.sh [build-dir]   (default build/bench; it is
# configured and built with -DHOST_BENCH=ON in Release when missing)
# ROUNDS=N sets the rounds, SECONDS_PER_RUN=N each side's time per round.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/bench}"
seconds="${SECONDS_PER_RUN:-2}"
rounds="${ROUNDS:-5}"
. "$root/bench/bench-build.sh"
. "$root/bench/bench-timed.sh"
bench_build "$build" crypto_bench
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

for round in $(seq "$rounds"); do
  HOST_SOURCE_DIR="$root" bench_quiet bench_perf "rsa ours round $round" \
    "$build/bench/crypto_bench" --benchmark_filter='^BM_RSA2048Verify$' \
    --benchmark_format=json --benchmark_min_time="$seconds" >"$work/ours.json"
  ours=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["benchmarks"][0]["ops"])' \
    "$work/ours.json")
  # -mr: "+F2:<index>:<bits>:<sign/s>:<verify/s>"
  theirs=$(bench_quiet bench_perf "rsa openssl round $round" openssl speed -mr -seconds "$seconds" \
    rsa2048 | awk -F: '/^\+F2:/ {print $5}')
  echo "$round $ours ${theirs:-0}" >>"$work/rounds.txt"
done

python3 - "$work/rounds.txt" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
print("%5s %14s %14s %7s" % ("round", "ours verify/s", "openssl", "ratio"))
for r, ours, theirs in rows:
    o, t = float(ours), float(theirs)
    print("%5s %14.0f %14.0f %7.2f" % (r, o, t, o / t if t else float("nan")))
o = statistics.median(float(r[1]) for r in rows)
t = statistics.median(float(r[2]) for r in rows)
print("median %13.0f %14.0f %7.2f" % (o, t, o / t if t else float("nan")))
ratios = [float(r[1]) / float(r[2]) for r in rows if float(r[2])]
if ratios:
    print("median of the rounds' ratios %.2f" % statistics.median(ratios))
PY
