#!/usr/bin/env bash
# Chains decoded and verified per second: ours (bench/x509_bench) beside
# `openssl verify` of the same three certificates, N chains in one process
# (openssl reads the leaf file N times), and the ratio (above 1: faster).
# Reports, never asserts.
# Usage: bench/x509-vs-openssl.sh [build-dir]   (default build/bench)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/bench}"
if [ ! -x "$build/bench/x509_bench" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOST_BENCH=ON \
    -DHOST_TESTS=OFF >/dev/null
  cmake --build "$build" --target x509_bench >/dev/null
fi
. "$root/bench/bench-build.sh"
. "$root/bench/bench-timed.sh"
data="$root/tests/security/data/x509"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
ours=$(HOST_SOURCE_DIR="$root" bench_quiet bench_perf "x509 ours" "$build/bench/x509_bench" \
  --benchmark_format=json |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["benchmarks"][0]["items_per_second"])')
n=500
args=()
for _ in $(seq $n); do args+=("$data/leaf.pem"); done
bench_timed "x509 openssl verify" "$work/seconds" openssl verify -CAfile "$data/root.pem" \
  -untrusted "$data/inter.pem" -purpose sslserver "${args[@]}" >/dev/null
theirs=$(python3 -c "print($n / $(cat "$work/seconds"))")
python3 -c "print('chains/s ours %.0f openssl %.0f ratio %.2f' % ($ours, $theirs, $ours / $theirs))"
