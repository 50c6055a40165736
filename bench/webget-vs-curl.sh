#!/usr/bin/env bash
# The HTTP client (bench/webget_fetch, optimised build) against curl on one
# nginx on loopback (configuration generated here, free ports), in one run:
#   1 GB to a file over http, and over https with the one suite both offer
#     (AES128-SHA, TLS 1.2; a root and a leaf made here with openssl);
#   10,000 files of 64 KiB over one kept connection, bodies dropped (ours
#     pipelines, at the default depth and at DEPTH, default 4, requests on
#     the wire; curl takes the same URL list from a config file).
# Each run's wall time, CPU time (user + system) and peak resident size (GNU
# time's), and its page faults, context switches and CPU migrations (one
# "perf" line per run, bench_perf); ROUNDS=N rounds (default 3), ours then
# curl's;
# prints the medians and the rate ratio (curl's wall time over ours: above 1
# we are faster). Downloads are checked against the source with cmp.
# Reports, never asserts. Pin it for steady figures:
#   taskset -c 0,1 bench/webget-vs-curl.sh [build-dir]   (default build/bench)
# BIG_MB=N sets the download (default 1024), FILES=N the many-files count.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/bench}"
. "$root/bench/bench-build.sh"
bench_build "$build" webget_fetch
bench_begin

bench_certs DNS:localhost,IP:127.0.0.1
mkdir -p www/many out nginx
head -c "$((${BIG_MB:-1024} << 20))" /dev/urandom >www/big.bin
head -c 65536 /dev/urandom >www/small.bin
python3 - "${FILES:-10000}" <<'PY'
import os, sys
for i in range(int(sys.argv[1])):
    os.link("www/small.bin", "www/many/f%05d.bin" % i)
PY
chmod -R a+rX "$work"  # nginx workers may run as another user

http_port=$(bench_free_port)
https_port=$(bench_free_port)
cat >nginx/nginx.conf <<CONF
daemon off; pid $work/nginx/nginx.pid; error_log $work/nginx/error.log; worker_processes 1;
$( [ "$(id -u)" = 0 ] && echo "user root;" )
events {}
http { access_log off; client_body_temp_path $work/nginx; proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx; uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  keepalive_requests 1000000; sendfile on; default_type application/octet-stream;
  server { listen 127.0.0.1:$http_port; listen 127.0.0.1:$https_port ssl;
    ssl_certificate $work/leaf.pem; ssl_certificate_key $work/leaf.key;
    ssl_protocols TLSv1.2; ssl_ciphers AES128-SHA:@SECLEVEL=0; root $work/www; } }
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
bench_server=$!
bench_wait_port "$http_port"
bench_wait_port "$https_port"

base="http://127.0.0.1:$http_port"
secure="https://127.0.0.1:$https_port"
python3 - <<PY
with open("list.txt", "w") as ours, open("list.curl", "w") as curl:
    for i in range(${FILES:-10000}):
        url = "$base/many/f%05d.bin" % i
        ours.write(url + "\n")
        curl.write('url = "%s"\noutput = "/dev/null"\n' % url)
PY

python3 - "$build/bench/webget_fetch" "$work" "$base" "$secure" "${ROUNDS:-3}" "$root/bench/bench-build.sh" \
  "${DEPTH:-4}" <<'PY'
import os, statistics, subprocess, sys, time
fetch, work, base, secure, rounds = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
helpers, depth = sys.argv[6], sys.argv[7]
perf_log = os.path.join(work, "perf.txt")

# bench_perf around the command: its "perf" line goes to perf_log, the
# command's own stderr stays on stderr.
PERF = ('. "$1"; label="$2"; log="$3"; shift 3; bench_perf "$label" "$@" 2>"$log.err"; rc=$?; '
        'grep "^perf " "$log.err" >>"$log"; grep -v "^perf " "$log.err" >&2; exit $rc')

def perf(label, argv):
    return ["bash", "-c", PERF, "bench_perf", helpers, label, perf_log] + argv
big = os.path.join(work, "www/big.bin")
out = os.path.join(work, "out/big.bin")
curl_tls = ["--cacert", os.path.join(work, "ca.pem"), "--tls-max", "1.2", "--ciphers",
            "AES128-SHA:@SECLEVEL=0"]

def run(label, argv, check_output=False):
    """(wall s, cpu s, peak RSS MiB) of one process. GNU time measures it: a
    child forked from this python would carry python's size as its peak."""
    if os.path.exists(out):
        os.unlink(out)
    figures = os.path.join(work, "time.txt")
    start = time.perf_counter()
    done = subprocess.run(["/usr/bin/time", "-o", figures, "-f", "%U %S %M"] + perf(label, argv),
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit("%s failed (%d):\n%s" % (label, done.returncode,
                                          done.stderr.decode(errors="replace")[-2000:]))
    if check_output and subprocess.run(["cmp", big, out]).returncode != 0:
        sys.exit("%s: the download differs from the source" % argv[0])
    user, system, rss = open(figures).read().split()[-3:]
    return wall, float(user) + float(system), int(rss) / 1024.0

cases = [
    ("1 GB http to a file", [fetch, "--out", out, base + "/big.bin"],
     ["curl", "-sS", "-o", out, base + "/big.bin"], True),
    ("1 GB https to a file", [fetch, "--ca", os.path.join(work, "ca.der"), "--out", out,
                              secure + "/big.bin"],
     ["curl", "-sS"] + curl_tls + ["-o", out, secure + "/big.bin"], True),
    ("10000 x 64 KiB, one connection", [fetch, "--list", os.path.join(work, "list.txt")],
     ["curl", "-sS", "--config", os.path.join(work, "list.curl")], False),
    ("10000 x 64 KiB, depth %s" % depth,
     [fetch, "--depth", depth, "--list", os.path.join(work, "list.txt")],
     ["curl", "-sS", "--config", os.path.join(work, "list.curl")], False),
]
print("%-32s %-5s %9s %9s %9s" % ("run", "who", "wall s", "cpu s", "rss MiB"))
for name, ours, peer, check in cases:
    results = {"ours": [], "curl": []}
    for i in range(rounds):
        results["ours"].append(run("%s ours %d" % (name, i + 1), ours, check))
        results["curl"].append(run("%s curl %d" % (name, i + 1), peer, check))
    medians = {}
    for who in ("ours", "curl"):
        medians[who] = [statistics.median(r[i] for r in results[who]) for i in range(3)]
        print("%-32s %-5s %9.3f %9.3f %9.1f" % (name, who, *medians[who]))
    print("%-32s rate ours/curl %.2f, cpu ours/curl %.2f" %
          ("", medians["curl"][0] / medians["ours"][0], medians["ours"][1] / medians["curl"][1]))
if os.path.exists(perf_log):
    print(open(perf_log).read(), end="")
PY
