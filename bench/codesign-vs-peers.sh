#!/usr/bin/env bash
# Signature checks of 200 MB files (CODESIGN_BENCH_MB sets another size):
# ours (bench/codesign_bench, Authenticate_Library) beside osslsigncode
# verify of the same signed PE (a mingw program with the data appended) and
# openssl cms -verify of the same file with our signature block; medians of
# three runs each, and the ratio (above 1: ours faster). Reports, never
# asserts. Usage: bench/codesign-vs-peers.sh [build-dir] (default build/bench)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/bench}"
if [ ! -x "$build/bench/codesign_bench" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOST_BENCH=ON \
    -DHOST_TESTS=OFF >/dev/null
  cmake --build "$build" --target codesign_bench >/dev/null
fi
. "$root/bench/bench-build.sh"
. "$root/bench/bench-timed.sh"
mb="${CODESIGN_BENCH_MB:-200}"
dir="$(mktemp -d /tmp/codesign-bench.XXXXXX)"
trap 'rm -rf "$dir"' EXIT
sh "$root/tools/fixtures/gen_codesign_certs.sh" "$dir" >/dev/null
cat "$dir/signer.pem" "$dir/ca.pem" >"$dir/chain.pem"
printf 'int main(void) { return 0; }\n' >"$dir/main.c"
x86_64-w64-mingw32-gcc -O1 -s "$dir/main.c" -o "$dir/big.exe"
head -c "${mb}M" /dev/urandom >"$dir/data.bin"
cat "$dir/data.bin" >>"$dir/big.exe"
osslsigncode sign -h sha256 -certs "$dir/chain.pem" -key "$dir/signer.key" \
  -in "$dir/big.exe" -out "$dir/big-signed.exe" >/dev/null
python3 "$root/tools/publish/sign-file" --cert "$dir/signer.pem" --key "$dir/signer.key" \
  --certfile "$dir/ca.pem" "$dir/data.bin" "$dir/data-signed.bin"
# The peer of the block reads the DER and the content apart.
python3 - "$dir/data-signed.bin" "$dir/block.der" <<'PY'
import struct, sys
with open(sys.argv[1], "rb") as f:
    f.seek(-8, 2)
    block, der = struct.unpack("<II", f.read(8))
    f.seek(-16 - block, 2)
    open(sys.argv[2], "wb").write(f.read(der))
PY
median() {  # label command...: the median wall time of three runs, in ms
  local label="$1" round
  shift
  rm -f "$dir/times"
  for round in 1 2 3; do
    bench_quiet bench_timed "$label round $round" "$dir/times" "$@" >/dev/null || return 1
  done
  sort -n "$dir/times" | awk 'NR == 2 { print $1 * 1000 }'
}
json=$(CODESIGN_BENCH_CA="$dir/ca.der" CODESIGN_BENCH_PE="$dir/big-signed.exe" \
  CODESIGN_BENCH_BLOCK="$dir/data-signed.bin" bench_quiet bench_perf "codesign ours" \
  "$build/bench/codesign_bench" --benchmark_format=json --benchmark_repetitions=1)
ours_pe=$(echo "$json" | python3 -c 'import json,sys; print([b for b in json.load(sys.stdin)["benchmarks"] if b["name"].startswith("BM_VerifyAuthenticode")][0]["real_time"])')
ours_block=$(echo "$json" | python3 -c 'import json,sys; print([b for b in json.load(sys.stdin)["benchmarks"] if b["name"].startswith("BM_VerifyBlock")][0]["real_time"])')
peer_pe=$(median "codesign osslsigncode" osslsigncode verify -CAfile "$dir/ca.pem" -in "$dir/big-signed.exe")
peer_block=$(median "codesign openssl cms" openssl cms -verify -binary -purpose any -inform DER -in "$dir/block.der" \
  -content "$dir/data.bin" -CAfile "$dir/ca.pem" -out /dev/null)
python3 -c "print('Authenticode %s MB: ours %.0f ms osslsigncode %.0f ms ratio %.2f' % ('$mb', $ours_pe, $peer_pe, $peer_pe / $ours_pe))"
python3 -c "print('block %s MB: ours %.0f ms openssl cms %.0f ms ratio %.2f' % ('$mb', $ours_block, $peer_block, $peer_block / $ours_block))"
