#!/usr/bin/env bash
# The Download task run from a workflow (bench/downloadtask_bench.cpp) beside
# `curl -o`, both fetching the same 1 GiB file of random bytes over http from
# one nginx on 127.0.0.1 (configuration generated here, a free port) into a
# file. Each side is the median of five runs; ours includes the workflow's
# start and completion (its HEAD probe too), curl its process start-up.
# Both downloads are checked against the source with cmp. The Download task
# writes through the page cache like curl (no sync on either side). One
# "perf" line (bench_perf: page faults, context switches, CPU migrations)
# for ours' five runs (one process) and one per curl run; curl's time is
# taken inside perf's, so perf's own start does not count. Reports, never
# asserts.
# Usage: bench/download-task-vs-curl.sh [build-dir]   (default build/bench;
# it is configured and built with -DHOST_BENCH=ON in Release when missing)
# BIG_MB=N sets the file size (default 1024).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(mkdir -p "${1:-$root/build/bench}" && cd "${1:-$root/build/bench}" && pwd)"
. "$root/bench/bench-build.sh"
bench_need_packages nginx curl
bench_build "$build" downloadtask_bench
bench_begin

mkdir -p www out nginx
head -c "$((${BIG_MB:-1024} << 20))" /dev/urandom >www/big.bin
size=$(stat -c %s www/big.bin)
chmod -R a+rX "$work"  # nginx workers may run as another user

port=$(bench_free_port)
cat >nginx/nginx.conf <<CONF
daemon off; pid $work/nginx/nginx.pid; error_log $work/nginx/error.log; worker_processes 1;
$( [ "$(id -u)" = 0 ] && echo "user root;" )
events {}
http { access_log off; client_body_temp_path $work/nginx; proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx; uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  sendfile on; default_type application/octet-stream;
  server { listen 127.0.0.1:$port; root $work/www; } }
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
bench_server=$!
bench_wait_port "$port"
url="http://127.0.0.1:$port/big.bin"
cat www/big.bin >/dev/null  # both sides are served from the page cache

HOST_BENCH_DOWNLOAD_URL="$url" HOST_BENCH_DOWNLOAD_OUT="$work/out/ours.bin" \
  bench_perf "Download ours (5 runs)" "$build/bench/downloadtask_bench" --benchmark_format=json \
  >ours.json 2>ours.err
grep "^perf " ours.err >&2 || true
cmp -s www/big.bin out/ours.bin || { echo "Download: the file differs from the source" >&2; exit 1; }
rm -f out/ours.bin

for round in 1 2 3 4 5; do
  bench_perf "curl -o round $round" sh -c 'start=$(date +%s.%N); curl -sS -o out/peer.bin "$1" || exit 1
    end=$(date +%s.%N); echo "$end - $start" | bc' sh "$url"
  if [ "$round" = 1 ] && ! cmp -s www/big.bin out/peer.bin; then
    echo "curl: the file differs from the source" >&2
    exit 1
  fi
  rm -f out/peer.bin
done >peer.txt

python3 - "$work" "$size" <<'PY'
import json, statistics, sys
work, size = sys.argv[1], int(sys.argv[2])
runs = json.load(open(work + "/ours.json"))["benchmarks"]
failed = [b for b in runs if b.get("error_occurred")]
if failed:
    sys.exit("Download: " + failed[0].get("error_message", "failed"))
mine = [b for b in runs if b.get("aggregate_name") == "median"][0]
mine_s = mine["real_time"] / 1e3  # ms
peer_s = statistics.median(float(line) for line in open(work + "/peer.txt"))
print("%-16s %10s %10s %-10s %7s" % ("task", "ours MB/s", "peer MB/s", "peer", "ratio"))
print("%-16s %10.1f %10.1f %-10s %7.2f" % ("Download", size / mine_s / 1e6, size / peer_s / 1e6,
                                          "curl -o", peer_s / mine_s))
PY
