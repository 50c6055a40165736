#!/usr/bin/env bash
# Runs the crypto benchmarks and OpenSSL's `speed` in the same run and prints
# ours divided by OpenSSL's (above 1: we are faster). The accelerated rows
# compare with OpenSSL as it is; the portable rows with OpenSSL whose SHA and
# AES-NI instructions are masked through OPENSSL_ia32cap. Reports, never
# asserts.
# Usage: bench/crypto-vs-openssl.sh [build-dir]   (default build/bench; it
# is configured and built with -DHOST_BENCH=ON in Release when missing)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/bench}"
seconds="${SECONDS_PER_RUN:-1}"
. "$root/bench/bench-build.sh"
. "$root/bench/bench-timed.sh"
bench_build "$build" crypto_bench
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

HOST_SOURCE_DIR="$root" bench_quiet bench_perf "crypto ours" "$build/bench/crypto_bench" \
  --benchmark_format=json --benchmark_min_time="$seconds" >"$work/ours.json"

# SHA extensions: leaf 7 EBX bit 29 (second word); AES-NI: leaf 1 ECX bit 25
# (bit 57 of the first word).
masked="~0x200000000000000:~0x20000000"
for alg in sha1 sha256 md5 aes-128-cbc; do
  for bytes in 16 1024 8192 16384; do
    for mode in native masked; do
      if [ "$mode" = masked ]; then export OPENSSL_ia32cap="$masked"; else unset OPENSSL_ia32cap; fi
      value=$(bench_quiet bench_perf "crypto openssl $alg $bytes $mode" openssl speed -mr \
        -seconds "$seconds" -bytes "$bytes" -evp "$alg" | awk -F: '/^\+F:/ {print $4}')
      echo "$alg $bytes $mode ${value:-0}" >>"$work/openssl.txt"
    done
  done
done
unset OPENSSL_ia32cap
bench_quiet bench_perf "crypto openssl rsa2048" openssl speed -mr -seconds "$seconds" rsa2048 |
  awk -F: '/^\+F2:/ {print "rsa2048", $4, $5}' >"$work/rsa.txt"

python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
ours = {}
for b in json.load(open(work + "/ours.json"))["benchmarks"]:
    ours[b["name"]] = b
theirs = {}
for line in open(work + "/openssl.txt"):
    alg, size, mode, value = line.split()
    theirs[(alg, int(size), mode)] = float(value)
names = {"sha1": "BM_SHA1", "sha256": "BM_SHA256", "md5": "BM_MD5", "aes-128-cbc": "BM_AES128CBC"}
print("%-12s %6s %-9s %12s %12s %7s" % ("algorithm", "bytes", "path", "ours MB/s", "openssl MB/s", "ratio"))
for alg, name in names.items():
    for acc, mode in ((1, "native"), (0, "masked")):
        for size in (16, 1024, 8192, 16384):
            b = ours.get("%s/bytes:%d/accelerated:%d" % (name, size, acc))
            mine = b["bytes_per_second"] / 1e6 if b else 0.0
            other = theirs.get((alg, size, mode), 0.0) / 1e6
            ratio = mine / other if other else float("nan")
            path = "hw" if acc else "portable"
            print("%-12s %6d %-9s %12.1f %12.1f %7.2f" % (alg, size, path, mine, other, ratio))
rsa = open(work + "/rsa.txt").read().split()
verify = ours.get("BM_RSA2048Verify", {}).get("ops", 0.0)
sign = ours.get("BM_RSA2048Sign", {}).get("ops", 0.0)
if len(rsa) == 3:
    print("rsa2048 verify/s: ours %.0f openssl %.0f ratio %.2f" % (verify, float(rsa[2]), verify / float(rsa[2])))
    print("rsa2048 sign/s:   ours %.0f openssl %.0f ratio %.2f (ours without CRT)" % (sign, float(rsa[1]), sign / float(rsa[1])))
PY
