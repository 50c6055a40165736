# Sourced by storage-install-vs-curl.sh and repository-vs-peers.sh (after
# bench-build.sh): the shared content, its nginx and the figures' helpers
# (bench/repo_bench.py).

# repo_bench_data DIR: two version trees from gen_repo_tree.py (SIZE_MB,
# default 1024, in FILES files, default 5000) in DIR/trees/v1 and v2,
# published as versions 1.0 and 2.0 (so deltas exist) into DIR/www, with
# PADS=align every file starting a piece (default none). Made
# once per DIR; later runs reuse them, make the trees again when the
# generator changed (DIR/trees/done holds its digest) and publish again when
# the publisher changed (DIR/done holds its digest). The catalogs name the
# server's base URL, rewritten for each run by repo_bench_serve.
repo_bench_data() {
  local root generator
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  data="$1"
  generator="$(sha1sum <"$root/bench/gen_repo_tree.py")"
  if [ "$(cat "$data/trees/done" 2>/dev/null)" != "$generator" ]; then
    rm -rf "$data"
    mkdir -p "$data"
    echo "making the content in $data (once)" >&2
    python3 "$root/bench/gen_repo_tree.py" "$data/trees" --size-mb "${SIZE_MB:-1024}" \
      --files "${FILES:-5000}" >&2
    echo "$generator" >"$data/trees/done"
  fi
  local publisher
  publisher="$(cat "$root/tools/publish/publish.py" "$root/tools/publish/vcdiff_transcode.py" | sha1sum)"
  if [ "$(cat "$data/done" 2>/dev/null)" != "$publisher" ]; then
    # The peers' forms live in www too: made again after this.
    rm -rf "$data/www" "$data/peers-done"
    echo "http://127.0.0.1:1/" >"$data/base"
    # Each delta is an xdelta3 run: several at once (JOBS, default 4).
    python3 "$root/tools/publish/publish.py" publish --out "$data/www" --base-url "$(cat "$data/base")" \
      --repository game --version "1.0=$data/trees/v1" --version "2.0=$data/trees/v2" \
      --pads "${PADS:-none}" --jobs "${JOBS:-4}" >/dev/null
    echo "$publisher" >"$data/done"
  fi
}

# repo_bench_serve: nginx (one worker) on a free port serving $data/www,
# its access log ($work/nginx/access.log) one line per answer with the URI,
# status and bytes sent; the catalogs rewritten to name it. Sets $base.
repo_bench_serve() {
  mkdir -p "$work/nginx"
  local port
  port=$(bench_free_port)
  base="http://127.0.0.1:$port/"
  find "$data/www" -name catalog.json -exec sed -i "s#$(cat "$data/base")#$base#g" {} +
  echo "$base" >"$data/base"
  chmod -R a+rX "$data/www"
  cat >"$work/nginx/nginx.conf" <<CONF
daemon off; pid $work/nginx/nginx.pid; error_log $work/nginx/error.log; worker_processes 1;
$( [ "$(id -u)" = 0 ] && echo "user root;" )
events {}
http { log_format sent '\$request_uri \$status \$bytes_sent';
  access_log $work/nginx/access.log sent; client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx; uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx; keepalive_requests 1000000; sendfile on;
  default_type application/octet-stream;
  server { listen 127.0.0.1:$port; root $data/www; } }
CONF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  bench_server="$bench_server $!"
  bench_wait_port "$port"
}
