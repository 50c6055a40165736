#!/usr/bin/env bash
# Captures real nginx answers (status line, headers and body exactly as sent)
# for the response parser's tests: a chunked body, a gzip body made of two
# members with a Content-Length, and a chunked gzip body. Writes them with
# the plain body they must decode to into tests/net/data/http/. Needs nginx,
# curl and gzip; runs nginx as the calling user on a free local port.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$root/tests/net/data/http"
work="$(mktemp -d)"
trap 'kill "$(cat "$work/nginx.pid" 2>/dev/null)" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$out" "$work/www" "$work/logs"
chmod 755 "$work"  # the workers run as another user

# A body with some repetition and some noise, so gzip output is not trivial.
python3 - "$out/body.txt" <<'PY'
import random, sys
rng = random.Random(22)
words = ["orbit", "host", "chunk", "member", "inflate", "range", "cookie", "header"]
lines = []
for i in range(60):
    lines.append("%04d %s %08x" % (i, " ".join(rng.choice(words) for _ in range(5)),
                                   rng.getrandbits(32)))
open(sys.argv[1], "w").write("\n".join(lines) + "\n")
PY
cp "$out/body.txt" "$work/www/plain.txt"
cp "$out/body.txt" "$work/www/dynamic.txt"
# Two gzip members: the first half and the second half of the body.
half=$(( $(wc -c < "$out/body.txt") / 2 ))
cp "$out/body.txt" "$work/www/members.txt"
{ head -c "$half" "$out/body.txt" | gzip -9 -n; tail -c +"$((half + 1))" "$out/body.txt" | gzip -9 -n; } \
  > "$work/www/members.txt.gz"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/nginx.conf" <<CONF
daemon on;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events {}
http {
  access_log off;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  types { text/plain txt; }
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    server_tokens off;
    location = /plain.txt { sub_filter_types text/plain; sub_filter 'no-such-text' 'x'; }
    location = /dynamic.txt { gzip on; gzip_types text/plain; gzip_min_length 1; gzip_comp_level 6; }
    location = /members.txt { gzip_static always; }
  }
}
CONF
mkdir -p "$work/tmp"
nginx -c "$work/nginx.conf" -p "$work"
for i in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/" 2>/dev/null && break; sleep 0.1; done

capture() {  # name path [curl options]
  local name=$1 path=$2; shift 2
  curl -s --raw -i "$@" "http://127.0.0.1:$port$path" > "$out/$name.http"
  # The Date line changes with every run; pin it so captures are stable.
  sed -i 's/^Date: .*\r$/Date: Wed, 16 Dec 2026 12:00:00 GMT\r/' "$out/$name.http"
}
capture chunked /plain.txt
capture gzip-members /members.txt -H 'Accept-Encoding: gzip'
capture chunked-gzip /dynamic.txt -H 'Accept-Encoding: gzip'
ls -l "$out"
