#!/usr/bin/env bash
# Requests per second of the skin web server (optimised build, a zip skin and
# the same files as a folder skin) against nginx serving the folder: ab -k
# with 4 concurrent clients, a 1 KiB page and a 100 KiB script, then the
# ratio ours/nginx. Each run prints two perf lines: the client's (bench_perf
# around ab) and the server's own (page faults, context switches and
# migrations of its process while ab ran). Reports, never asserts.
# Usage: bench/skinweb-vs-nginx.sh [build-dir] [requests]   (default build/bench, 20000)
# Run it on two cores as the figures are given: taskset -c 0,1 bench/...
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(realpath -m "${1:-$root/build/bench}")"
requests="${2:-20000}"
source "$root/bench/bench-build.sh"
bench_need_packages apache2-utils nginx zip
bench_build "$build" skinweb_peer
bench_begin
mkdir -p skin/js nginx
head -c 1024 /dev/urandom | base64 -w 0 | head -c 1024 >skin/index.html
head -c 76800 /dev/urandom | base64 -w 100 | head -c 102400 >skin/js/app.js
(cd skin && zip -q -r -9 ../skin.zip .)
chmod -R a+rX "$work"  # nginx workers run as another user

# peer NAME SKIN: starts a skinweb_peer on SKIN; its port in $port.
peer() {
  mkfifo "in-$1"
  "$build/bench/skinweb_peer" "$2" <"in-$1" >"out-$1" &
  bench_server="$bench_server $!"
  eval "pid_$1=$!"
  eval "exec {fd_$1}>in-$1"
  for _ in $(seq 100); do grep -q PORT "out-$1" 2>/dev/null && break; sleep 0.05; done
  port="$(sed -n 's/^PORT //p' "out-$1")"
  [ -n "$port" ] || { echo "skinweb_peer did not listen ($1)" >&2; exit 1; }
}
peer zip "$work/skin.zip"
zip_port="$port"
peer folder "$work/skin"
folder_port="$port"

nginx_port="$(bench_free_port)"
cat >nginx/nginx.conf <<CONF
daemon off; pid $work/nginx/nginx.pid; error_log $work/nginx/error.log; worker_processes 1;
events {}
http { access_log off; client_body_temp_path $work/nginx; proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx; uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$nginx_port; root $work/skin; } }
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
bench_server="$bench_server $nginx_pid"
bench_wait_port "$nginx_port"
# The master and its worker: the worker does the serving.
nginx_pids="$(echo "$nginx_pid" $(pgrep -P "$nginx_pid" || true) | tr ' ' ',')"

rps() {  # name pids port path
  bench_perf_pids "$1 server $4" "$2" bench_perf "$1 ab $4" \
    ab -k -n "$requests" -c 4 "http://127.0.0.1:$3/$4" 2>"perf-$1" >"ab-$1" || true
  grep "^perf " "perf-$1" >&2 || true
  awk '/^Requests per second/ {print $4}' "ab-$1"
}
printf '%-12s %12s %12s %12s %8s %8s\n' file "zip req/s" "folder req/s" "nginx req/s" zip/ng folder/ng
for file in index.html js/app.js; do
  z="$(rps zip "$pid_zip" "$zip_port" "$file")"
  f="$(rps folder "$pid_folder" "$folder_port" "$file")"
  n="$(rps nginx "$nginx_pids" "$nginx_port" "$file")"
  printf '%-12s %12s %12s %12s %8s %8s\n' "$file" "$z" "$f" "$n" \
    "$(awk -v a="$z" -v b="$n" 'BEGIN {printf "%.2f", a / b}')" \
    "$(awk -v a="$f" -v b="$n" 'BEGIN {printf "%.2f", a / b}')"
done
