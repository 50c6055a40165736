#!/usr/bin/env bash
# Requests per second and latency percentiles of the local HTTP server
# (the tests' handler set, optimised build) against nginx serving the same
# files, 1 KiB and 1 MiB, on kept connections and with both servers closing
# after every answer ("Connection: close" on each request), in one run:
# wrk -t2 -c64 -d10s against each in turn, the pair repeated ROUNDS times;
# then the median of each row and the ratio ours/nginx. Also prints the
# server's resident size after each of its runs, and per run two perf
# lines: the client's (bench_perf around wrk) and the server's own (page
# faults, context switches and migrations of its process while wrk ran).
# Reports, never asserts.
# Usage: bench/webserver-vs-nginx.sh [build-dir] [seconds] [rounds]
#        (default build/bench, 10, 3)
# Run it on two cores as the figures are given: taskset -c 0,1 bench/...
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/bench}"
seconds="${2:-10}"
rounds="${3:-3}"
source "$root/bench/bench-build.sh"
bench_build "$build" webserver_peer
work="$(mktemp -d)"
trap 'kill "$nginx_pid" 2>/dev/null || true; exec 3>&- || true; rm -rf "$work"' EXIT
mkdir -p "$work/root" "$work/nginx"
head -c 1024 /dev/urandom >"$work/root/kib.bin"
head -c 1048576 /dev/urandom >"$work/root/mib.bin"
chmod -R a+rX "$work"  # nginx workers run as another user

# Ours: the peer serves until its standard input ends.
mkfifo "$work/in"
"$build/bench/webserver_peer" "$work/root" 0 keepalive <"$work/in" >"$work/peer.out" &
peer_pid=$!
exec 3>"$work/in"
for _ in $(seq 100); do grep -q PORT "$work/peer.out" 2>/dev/null && break; sleep 0.05; done
ours_port="$(sed -n 's/^PORT //p' "$work/peer.out")"

nginx_port="$(bench_free_port)"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off; pid $work/nginx/nginx.pid; error_log $work/nginx/error.log; worker_processes 1;
events {}
http { access_log off; client_body_temp_path $work/nginx; proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx; uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$nginx_port; root $work/root; } }
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
bench_wait_port "$nginx_port" || { echo "nginx did not listen" >&2; exit 1; }
# The master and its worker: the worker does the serving.
nginx_pids="$(echo "$nginx_pid" $(pgrep -P "$nginx_pid" || true) | tr ' ' ',')"

# run NAME PORT PIDS FILE MODE: one wrk run; its req/s appended to
# $work/rps-NAME-FILE-MODE.
run() {
  local name="$1" port="$2" pids="$3" file="$4" mode="$5" header out
  if [ "$mode" = keep-alive ]; then header="Connection: Keep-Alive"; else header="Connection: close"; fi
  out="$(bench_perf_pids "$name server $file $mode" "$pids" \
    bench_perf "$name wrk $file $mode" \
    wrk -t2 -c64 -d"${seconds}s" --timeout 30s --latency -H "$header" \
    "http://127.0.0.1:$port/$file" 2>&1)"
  local rps p50 p90 p99 errors
  rps="$(awk '/^Requests\/sec/ {print $2}' <<<"$out")"
  p50="$(awk '$1 == "50%" {print $2}' <<<"$out")"
  p90="$(awk '$1 == "90%" {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  errors="$(grep -E 'Socket errors|Non-2xx' <<<"$out" | tr -s ' ' | tr '\n' ';' || true)"
  grep '^perf ' <<<"$out" >&2 || true
  printf '%-6s %-8s %-10s %10s req/s  p50 %8s  p90 %8s  p99 %8s  %s\n' \
    "$name" "$file" "$mode" "$rps" "$p50" "$p90" "$p99" "$errors"
  echo "${rps:-0}" >>"$work/rps-$name-$file-$mode"
}

median() {
  sort -g "$1" | awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

for round in $(seq "$rounds"); do
  echo "round $round"
  for file in kib.bin mib.bin; do
    for mode in keep-alive close; do
      run ours "$ours_port" "$peer_pid" "$file" "$mode"
      printf '       resident %s\n' "$(grep VmRSS /proc/$peer_pid/status | tr -s ' ')"
      run nginx "$nginx_port" "$nginx_pids" "$file" "$mode"
    done
  done
done

echo "median of $rounds"
printf '%-8s %-10s %12s %12s %8s\n' file mode "ours req/s" "nginx req/s" ours/ng
for file in kib.bin mib.bin; do
  for mode in keep-alive close; do
    o="$(median "$work/rps-ours-$file-$mode")"
    n="$(median "$work/rps-nginx-$file-$mode")"
    printf '%-8s %-10s %12.0f %12.0f %8s\n' "$file" "$mode" "$o" "$n" \
      "$(awk -v a="$o" -v b="$n" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')"
  done
done
