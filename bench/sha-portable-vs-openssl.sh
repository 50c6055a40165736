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
seconds="${SECONDS_PER_RUN:-1}"
if [ ! -x "$build/bench/hash_bench" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOST_BENCH=ON \
    -DHOST_TESTS=OFF >/dev/null
  cmake --build "$build" --target hash_bench >/dev/null
fi
. "$root/bench/bench-build.sh"
. "$root/bench/bench-timed.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# SHA extensions: leaf 7 EBX bit 29, in the second word of the mask.
masked="~0:~0x20000000"
# Each round measures ours and OpenSSL's right after each other, so a
# busy machine slows both alike; the ratio printed is the median of the
# five rounds' ratios.
for round in 1 2 3 4 5; do
  for alg in sha1 sha256; do
    name=$([ "$alg" = sha1 ] && echo BM_SHA1NoSha || echo BM_SHA256NoSha)
    bench_quiet bench_perf "sha-portable ours $alg round $round" "$build/bench/hash_bench" \
      --benchmark_filter="^$name/16384\$" --benchmark_min_time="$seconds" --benchmark_format=json |
      python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print(b["bytes_per_second"], b.get("label",""))' |
      while read -r value label; do echo "$alg $round ours $value $label"; done >>"$work/rates.txt"
    value=$(OPENSSL_ia32cap="$masked" bench_quiet bench_perf "sha-portable openssl $alg round $round" \
      openssl speed -mr -seconds 1 -bytes 16384 -evp "$alg" | awk -F: '/^\+F:/ {print $4}')
    echo "$alg $round openssl ${value:-0}" >>"$work/rates.txt"
  done
done
python3 - "$work/rates.txt" <<'PY'
import statistics, sys
rates, labels = {}, {}
for line in open(sys.argv[1]):
    fields = line.split()
    alg, rnd, who, value = fields[0], int(fields[1]), fields[2], float(fields[3])
    rates[(alg, rnd, who)] = value
    if who == "ours" and len(fields) > 4:
        labels[alg] = fields[4]
for alg in ("sha1", "sha256"):
    ours = [rates[(alg, r, "ours")] for r in range(1, 6)]
    theirs = [rates[(alg, r, "openssl")] for r in range(1, 6)]
    ratios = [a / b if b else float("nan") for a, b in zip(ours, theirs)]
    print("%-7s 16 KiB without SHA extensions (ours: %s path): ours %7.1f MB/s  openssl %7.1f MB/s"
          "  ratio %.2f (rounds %s)"
          % (alg, labels.get(alg, "?"), statistics.median(ours) / 1e6,
             statistics.median(theirs) / 1e6, statistics.median(ratios),
             " ".join("%.2f" % r for r in ratios)))
PY
