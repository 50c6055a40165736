#!/usr/bin/env bash
# Requests per second and latency percentiles of the local HTTP server
# (the tests' handler set, optimised build) against nginx serving the same
# files, 1 KiB and 1 MiB, with and without keep-alive, in one run:
# wrk -t2 -c64 -d10s against each in turn. Also prints the server's
# resident size after each of its runs. Reports, never asserts.
# Usage: bench/webserver-vs-nginx.sh [build-dir] [seconds]   (default build/bench, 10)
# Run it on two cores as the figures are given: taskset -c 0,1 bench/...
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/bench}"
seconds="${2:-10}"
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

nginx_port=$((ours_port + 1))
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
sleep 0.5

run() {  # name port file header
  local out
  out="$(wrk -t2 -c64 -d"${seconds}s" --timeout 30s --latency ${4:+-H "$4"} \
    "http://127.0.0.1:$2/$3" 2>&1)"
  local rps p50 p90 p99 errors
  rps="$(awk '/^Requests\/sec/ {print $2}' <<<"$out")"
  p50="$(awk '$1 == "50%" {print $2}' <<<"$out")"
  p90="$(awk '$1 == "90%" {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  errors="$(grep -E 'Socket errors|Non-2xx' <<<"$out" | tr -s ' ' | tr '\n' ';' || true)"
  printf '%-6s %-8s %-10s %10s req/s  p50 %8s  p90 %8s  p99 %8s  %s\n' \
    "$1" "$3" "${4:+keep-alive}" "$rps" "$p50" "$p90" "$p99" "$errors"
}

for file in kib.bin mib.bin; do
  for header in "Connection: Keep-Alive" ""; do
    run ours "$ours_port" "$file" "$header"
    printf '       resident %s\n' "$(grep VmRSS /proc/$peer_pid/status | tr -s ' ')"
    run nginx "$nginx_port" "$file" "$header"
  done
done
