#!/usr/bin/env bash
# SHA-1 and SHA-256 of 16 KiB without the SHA extensions: ours with them
# switched off against OpenSSL with them masked through OPENSSL_ia32cap, in
# one run, five rounds each, median rates divided (above 1: we are faster).
# Reports, never asserts.
# Usage: bench/sha-portable-vs-openssl.sh [build-dir]   (default build/bench;
# configured and built with -DHOST_BENCH=ON in Release when missing)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/bench}"
seconds="${SECONDS_PER_RUN:-0.5}"
if [ ! -x "$build/bench/hash_bench" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOST_BENCH=ON \
    -DHOST_TESTS=OFF >/dev/null
  cmake --build "$build" --target hash_bench >/dev/null
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# SHA extensions: leaf 7 EBX bit 29, in the second word of the mask.
masked="~0:~0x20000000"
for round in 1 2 3 4 5; do
  "$build/bench/hash_bench" --benchmark_filter='NoSha/16384$' --benchmark_min_time="$seconds" \
    --benchmark_format=json 2>/dev/null >"$work/ours$round.json"
  for alg in sha1 sha256; do
    value=$(OPENSSL_ia32cap="$masked" openssl speed -mr -seconds 1 -bytes 16384 -evp "$alg" \
      2>/dev/null | awk -F: '/^\+F:/ {print $4}')
    echo "$alg ${value:-0}" >>"$work/openssl.txt"
  done
done
python3 - "$work" <<'PY'
import json, statistics, sys
work = sys.argv[1]
ours = {"sha1": [], "sha256": []}
for r in range(1, 6):
    for b in json.load(open("%s/ours%d.json" % (work, r)))["benchmarks"]:
        alg = "sha1" if b["name"].startswith("BM_SHA1") else "sha256"
        ours[alg].append(b["bytes_per_second"])
theirs = {"sha1": [], "sha256": []}
for line in open(work + "/openssl.txt"):
    alg, value = line.split()
    theirs[alg].append(float(value))
for alg in ("sha1", "sha256"):
    a = statistics.median(ours[alg]) / 1e6
    b = statistics.median(theirs[alg]) / 1e6
    print("%-7s 16 KiB without SHA extensions: ours %7.1f MB/s  openssl %7.1f MB/s  ratio %.2f"
          % (alg, a, b, a / b if b else float("nan")))
PY
