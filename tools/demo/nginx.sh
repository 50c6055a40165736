#!/bin/sh
# The demo's content server: nginx as the current user on 127.0.0.1, its
# configuration, pid file, logs and temporary folders all under DIR.
#   nginx.sh port [FIRST]          the first free port from FIRST (18080)
#   nginx.sh start DIR ROOT PORT [RATE]
#                                  serves ROOT, at most RATE requests a
#                                  second (more wait their turn; 0: no limit)
#   nginx.sh stop DIR              ends the server started in DIR, if any
# The access log DIR/logs/access.log has one line per request with the
# request line and the Range header: "$request" "$http_range".
set -eu

port_free() {
    /usr/bin/python3 - "$1" <<'PY'
import socket, sys
s = socket.socket()
# As nginx binds: a port whose last connections wait in TIME_WAIT is free.
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(1)
PY
}

case "${1:-}" in
port)
    port=${2:-18080}
    while ! port_free "$port"; do
        port=$((port + 1))
        if [ "$port" -gt 65535 ]; then
            echo "nginx.sh: no free port" >&2
            exit 1
        fi
    done
    echo "$port"
    ;;
start)
    dir=$2 root=$3 port=$4 rate=${5:-0}
    # A server left running from this folder (an interrupted run) goes first.
    "$0" stop "$dir"
    # A byte rate would not show: a whole piece fits into the first
    # second's allowance. Pacing the requests does.
    zone="" limit=""
    if [ "$rate" != 0 ]; then
        zone="limit_req_zone \$server_port zone=demo:1m rate=${rate}r/s;"
        limit="limit_req zone=demo burst=100000;"
    fi
    mkdir -p "$dir/logs" "$dir/tmp"
    user=""
    # Started as root, the workers would otherwise switch to nobody.
    if [ "$(id -u)" -eq 0 ]; then
        user="user $(id -un) $(id -gn);"
    fi
    cat >"$dir/nginx.conf" <<CONF
$user
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events { worker_connections 128; }
http {
    types { application/json json; text/plain txt; }
    default_type application/octet-stream;
    log_format demo '\$remote_addr [\$time_local] "\$request" \$status \$body_bytes_sent "\$http_range"';
    access_log $dir/logs/access.log demo;
    client_body_temp_path $dir/tmp/body;
    proxy_temp_path $dir/tmp/proxy;
    fastcgi_temp_path $dir/tmp/fastcgi;
    uwsgi_temp_path $dir/tmp/uwsgi;
    scgi_temp_path $dir/tmp/scgi;
    sendfile on;
    $zone
    server {
        listen 127.0.0.1:$port;
        root $root;
        location / { $limit }
    }
}
CONF
    rm -f "$dir/nginx.pid"
    nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/logs/error.log"
    # Serving once the port answers.
    i=0
    while port_free "$port"; do
        i=$((i + 1))
        if [ "$i" -gt 100 ]; then
            echo "nginx.sh: nginx did not start (see $dir/logs/error.log)" >&2
            exit 1
        fi
        sleep 0.1
    done
    ;;
stop)
    dir=$2
    [ -s "$dir/nginx.pid" ] || exit 0
    pid=$(cat "$dir/nginx.pid")
    kill "$pid" 2>/dev/null || true
    i=0
    while kill -0 "$pid" 2>/dev/null && [ "$i" -lt 100 ]; do
        i=$((i + 1))
        sleep 0.1
    done
    rm -f "$dir/nginx.pid"
    ;;
*)
    echo "usage: nginx.sh port [FIRST] | start DIR ROOT PORT [RATE] | stop DIR" >&2
    exit 2
    ;;
esac
