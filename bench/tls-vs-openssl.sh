#!/usr/bin/env bash
# The TLS client against openssl's own client on one `openssl s_server
# -WWW` (a root and a leaf for "localhost" made here with openssl, a free
# port), in the same run, for AES128-SHA and AES256-SHA256 under TLS 1.2:
#   handshakes/s: tls_bench's full handshakes against `openssl s_time -new`
#     (its connections divided by the wall time of its run);
#   bulk MB/s: one download of a BULK_MB file (default 64) by tls_bench
#     against `openssl s_client` fetching the same file to /dev/null (wall
#     time of the whole process: start, handshake, transfer).
# Five rounds (ROUNDS=N), each running ours then the peer; prints the rounds,
# the medians and ours divided by openssl's (above 1: we are faster).
# Reports, never asserts. Pin it for steady figures:
#   taskset -c 0,1 bench/tls-vs-openssl.sh [build-dir]   (default build/bench)
# SECONDS_PER_RUN=N sets the time of each handshake run (default 2).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/bench}"
. "$root/bench/bench-build.sh"
bench_build "$build" tls_bench
bench_begin
bench_certs DNS:localhost
mkdir www
head -c "$((${BULK_MB:-64} << 20))" /dev/urandom >www/big
port=$(bench_free_port)

# -WWW answers "GET /big HTTP/1.0" with ./big and closes.
(cd www && exec openssl s_server -accept "$port" -cert ../leaf.pem -key ../leaf.key -WWW \
  -cipher 'AES128-SHA:AES256-SHA256' -quiet >../server.log 2>&1) &
bench_server=$!
bench_wait_port "$port"

TLS_BENCH_PORT="$port" TLS_BENCH_CA="$work/ca.der" TLS_BENCH_HOST=localhost TLS_BENCH_PATH=/big \
  TLS_BENCH_SIZE="$((${BULK_MB:-64} << 20))" \
  python3 - "$build/bench/tls_bench" "$port" "$work/www/big" "${ROUNDS:-5}" \
  "${SECONDS_PER_RUN:-2}" "$root/bench" <<'PY'
import json, os, re, statistics, subprocess, sys
bench, port, big, rounds, seconds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
size = os.path.getsize(big)
connect = "localhost:" + port
times = os.path.join(os.path.dirname(big), "..", "times")

def perf(label, command, timed=False, **kw):
    """Runs command under bench_perf, or bench_timed when timed (then
    returns its seconds too); its error output is kept but for the perf
    line, which goes on to ours."""
    helper = "bench_timed \"$3\" \"$4\"" if timed else "bench_perf \"$3\""
    if timed and os.path.exists(times):
        os.remove(times)
    done = subprocess.run(["bash", "-c", '. "$1"; . "$2"; %s "${@:%d}"' % (helper, 5 if timed else 4),
                           "bench", os.path.join(sys.argv[6], "bench-build.sh"),
                           os.path.join(sys.argv[6], "bench-timed.sh"), label]
                          + ([times] if timed else []) + command, stderr=subprocess.PIPE, **kw)
    errors = done.stderr.decode(errors="replace").splitlines()
    for line in errors:
        if line.startswith("perf "):
            print(line, file=sys.stderr, flush=True)
    done.stderr = "\n".join(l for l in errors if not l.startswith("perf "))
    if timed:
        return done, float(open(times).read())
    return done

def ours(name, field):
    done = perf("tls ours " + name, [bench, "--benchmark_format=json",
                                     "--benchmark_min_time=" + seconds,
                                     "--benchmark_filter=^%s(/real_time)?$" % name],
                stdout=subprocess.PIPE)
    done.stdout = done.stdout.decode()
    if done.returncode != 0 or not done.stdout:
        sys.exit("tls_bench %s failed:\n%s" % (name, done.stderr[-2000:]))
    row = json.loads(done.stdout)["benchmarks"][0]
    if row.get("error_occurred"):
        sys.exit("tls_bench %s: %s" % (name, row.get("error_message")))
    return row[field]

def s_time(cipher):
    done, wall = perf("tls openssl s_time " + cipher,
                      ["openssl", "s_time", "-connect", connect, "-new", "-tls1_2", "-cipher",
                       cipher, "-time", seconds], timed=True, check=True, stdout=subprocess.PIPE)
    out = done.stdout.decode()
    return int(re.search(r"(\d+) connections in [\d.]+s", out).group(1)) / wall

request = os.path.join(os.path.dirname(big), "..", "request")
with open(request, "wb") as f:
    f.write(b"GET /big HTTP/1.0\r\n\r\n")

def s_client(cipher, out=subprocess.DEVNULL):
    with open(request, "rb") as stdin:
        done, wall = perf("tls openssl s_client " + cipher,
                          ["openssl", "s_client", "-connect", connect, "-tls1_2", "-cipher",
                           cipher, "-quiet"], timed=True, stdin=stdin, stdout=out)
    if done.returncode != 0:
        sys.exit("s_client failed")
    return size / wall

# Once, untimed: s_client really fetches the whole file (the timed runs
# write to /dev/null, as ours discards what it reads).
for cipher in ("AES128-SHA", "AES256-SHA256"):
    with open(os.path.join(os.path.dirname(big), "..", "fetched"), "wb+") as f:
        s_client(cipher, f)
        if f.tell() < size:
            sys.exit("s_client fetched %d of %d bytes" % (f.tell(), size))

suites = (("AES128-SHA", "aes128_sha"), ("AES256-SHA256", "aes256_sha256"))
rows = {}
for r in range(rounds):
    for cipher, tag in suites:
        for kind, a, b in (
            ("handshakes/s",
             lambda: ours("BM_TlsHandshake/" + tag, "handshakes_per_second"),
             lambda: s_time(cipher)),
            ("bulk MB/s",
             lambda: ours("BM_TlsBulk/" + tag, "bytes_per_second") / 1e6,
             lambda: s_client(cipher) / 1e6)):
            rows.setdefault((cipher, kind), []).append((a(), b()))

print("%-14s %-13s %s" % ("suite", "measure", "rounds ours/openssl"))
for (cipher, kind), pairs in rows.items():
    print("%-14s %-13s %s" % (cipher, kind, " ".join("%.0f/%.0f" % p for p in pairs)))
print()
print("%-14s %-13s %10s %10s %7s %s" % ("suite", "measure", "ours", "openssl", "ratio",
                                         "median of rounds' ratios"))
for (cipher, kind), pairs in rows.items():
    o = statistics.median(p[0] for p in pairs)
    t = statistics.median(p[1] for p in pairs)
    per = statistics.median(p[0] / p[1] for p in pairs)
    print("%-14s %-13s %10.0f %10.0f %7.2f %.2f" % (cipher, kind, o, t, o / t, per))
PY
