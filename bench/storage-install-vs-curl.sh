#!/usr/bin/env bash
# The storages' install speed: a fresh install of a published version (about
# 1 GiB in 5,000 files, bench/gen_repo_tree.py, published by tools/publish/publish.py
# on nginx over loopback) by the repository driver (tools/repository_run,
# optimised build) with "requests" 2, 4 and 8 at the default pipeline depth
# and "requests" 4 and 8 with DEPTH (default 4) requests on the wire
# ("storage.httpPipelineDepth"), in both write modes (written through, the
# default, and "systemBuffer"; BUFFER=through or system keeps one), side by
# side in one run with
#   curl fetching the same piece URLs over one kept connection into a folder
#     (curl -K with the URL list), alone and followed by sync -f of that
#     folder's file system: ours makes its files durable in both modes;
#   cp -r of the version's tree, cold (page cache dropped first, when this
#     process may) and cached.
# Each run's wall time, MB/s of the tree's bytes, CPU time (user + system),
# peak resident size (GNU time's) and bytes nginx sent; ROUNDS=N rounds
# (default 3), medians printed, then the ratios: ours over curl's throughput
# (goal: 1 or more) and over curl + sync's, and over cached cp's (goal: 0.5
# or more). Each run also gets one "perf" line (bench_perf: page faults,
# context switches, CPU migrations). Installs are checked against the tree
# with diff. Reports, never asserts.
#   bench/storage-install-vs-curl.sh [build-dir]   (default build/bench)
# SIZE_MB=N and FILES=N shrink the content (kept in
# build-dir/repo-bench-data-SIZE-FILES for later runs, REPO_BENCH_DATA=DIR
# elsewhere). PERF=1 adds one install under perf record -g and prints where
# its time went.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(mkdir -p "${1:-$root/build/bench}" && cd "${1:-$root/build/bench}" && pwd)"
. "$root/bench/bench-build.sh"
. "$root/bench/repo-bench.sh"
bench_need_packages time curl nginx $( [ "${PERF:-}" = 1 ] && echo linux-perf )
# Without the driver in this tree the peers still run, alone.
bench_build "$build" repository_run 2>/dev/null || echo "no repository_run here: the peers only" >&2
repo_bench_data "${REPO_BENCH_DATA:-$build/repo-bench-data-${SIZE_MB:-1024}-${FILES:-5000}${PADS:+-$PADS}}"
bench_begin
repo_bench_serve

python3 - "$root/bench" "$build/tools/repository_run" "$work" "$data" "$base" "${ROUNDS:-3}" \
  "${DEPTH:-4}" <<'PY'
import base64, json, os, shutil, subprocess, sys
sys.path.insert(0, sys.argv[1])
import repo_bench as rb
driver, work, data, base, rounds = sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6])
depth = int(sys.argv[7])
perf_log = os.path.join(work, "perf.txt")

# bench_perf around the command: its "perf" line goes to perf_log, the
# command's own stderr stays on stderr.
PERF = ('. "$1"; label="$2"; log="$3"; shift 3; bench_perf "$label" "$@" 2>"$log.err"; rc=$?; '
        'grep "^perf " "$log.err" >>"$log"; grep -v "^perf " "$log.err" >&2; exit $rc')

def perf(label, argv):
    return ["bash", "-c", PERF, "bench_perf", os.path.join(sys.argv[1], "bench-build.sh"), label,
            perf_log] + argv
v1 = os.path.join(data, "trees/v1")
size = rb.tree_bytes(v1)
sent = rb.SentBytes(os.path.join(work, "nginx/access.log"), base)

# The published version's pieces, as curl fetches them.
meta = json.load(open(os.path.join(data, "www/1.0/metafile.json")))
names = sorted({base64.b64decode(d).hex() for d in meta["pieces"]["digests"]})
with open(os.path.join(work, "pieces.curl"), "w") as f:
    for n in names:
        f.write('url = "%spieces/%s.brevopiece"\noutput = "%s/pieces/%s"\n' % (base, n, work, n))

def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    return path

def ours(label, requests, options):
    tree = fresh(os.path.join(work, "install"))
    metafile = os.path.join(work, "local-metafile.json")
    if os.path.exists(metafile):
        os.unlink(metafile)
    config = os.path.join(work, "install.json")
    rb.driver_config(config, base, tree, metafile, requests, work, base + "1.0/catalog.json",
                     options)
    sent.start()
    wall, cpu, rss, _ = rb.measure(perf(label, [driver, config] + rb.DRIVER_ARGS), work)
    bytes_sent, _ = sent.stop()
    if not rb.same_tree(v1, tree):
        sys.exit("repository_run: the installed tree differs from the published one")
    return wall, cpu, rss, bytes_sent

def curl(label, durable):
    fresh(os.path.join(work, "pieces"))
    os.makedirs(os.path.join(work, "pieces"))
    argv = ["curl", "-sS", "--fail", "-K", os.path.join(work, "pieces.curl")]
    if durable:
        argv = ["sh", "-c", '"$@" && sync -f "%s"' % os.path.join(work, "pieces"), "curl"] + argv
    sent.start()
    wall, cpu, rss, _ = rb.measure(perf(label, argv), work)
    bytes_sent, answers = sent.stop()
    if answers != len(names) or len(os.listdir(os.path.join(work, "pieces"))) != len(names):
        sys.exit("curl: %d answers for %d pieces" % (answers, len(names)))
    return wall, cpu, rss, bytes_sent

cold_ok = rb.drop_caches()
def copy(label, cold):
    target = fresh(os.path.join(work, "copy"))
    if cold:
        rb.drop_caches()
    wall, cpu, rss, _ = rb.measure(perf(label, ["cp", "-r", v1, target]), work)
    return wall, cpu, rss, None

# Warm the server's files once, so every HTTP run reads them cached.
subprocess.run(["cat"] + [os.path.join(data, "www/pieces", n + ".brevopiece") for n in names],
               stdout=subprocess.DEVNULL, check=True)
def ours_rows(label, options):
    rows = [("ours r=%d%s" % (r, label), r, options) for r in (2, 4, 8)]
    deep = dict(options, **{"storage.httpPipelineDepth": depth})
    rows += [("ours r=%d d=%d%s" % (r, depth, label), r, deep) for r in (4, 8)]
    return rows

cases = [(who, lambda who=who, r=r, o=o: ours(who, r, o))
         for label, options in rb.WRITE_MODES for who, r, o in ours_rows(label, options)]
cases += [("curl -K", lambda: curl("curl -K", False)),
          ("curl -K + sync", lambda: curl("curl -K + sync", True)),
          ("cp -r cached", lambda: copy("cp -r cached", False))]
if cold_ok:
    cases.append(("cp -r cold", lambda: copy("cp -r cold", True)))
have_ours = os.access(driver, os.X_OK)
if not have_ours:
    cases = [c for c in cases if not c[0].startswith("ours")]
results = {who: [] for who, _ in cases}
for i in range(rounds):
    for who, run in cases:
        with open(perf_log, "a") as f:
            f.write("round %d: " % (i + 1))
        results[who].append(run())
print("fresh install: %d MiB in %d files, %d pieces, %d rounds" %
      (size >> 20, len(meta["files"]), len(names), rounds))
m = rb.print_rows([("install", who, results[who]) for who, _ in cases], size)
if not have_ours:
    sys.exit(0)
for label, options in rb.WRITE_MODES:
    for deep in (False, True):
        rows = [who for who, _, o in ours_rows(label, options)
                if ("storage.httpPipelineDepth" in o) == deep]
        best = min((m[("install", who)][0], who) for who in rows)
        print("best of ours%s%s: %s; rate ours/curl %.2f (goal >= 1), ours/(curl + sync) %.2f, "
              "rate ours/cached cp %.2f (goal >= 0.5); cpu ours/curl %.2f" %
              (label or " (written through)", " d=%d" % depth if deep else " (default depth)",
               best[1], m[("install", "curl -K")][0] / best[0],
               m[("install", "curl -K + sync")][0] / best[0],
               m[("install", "cp -r cached")][0] / best[0],
               m[("install", best[1])][1] / m[("install", "curl -K")][1]))
if not cold_ok:
    print("no cold cp: the page cache cannot be dropped here")
print(open(perf_log).read(), end="")

# PERF=1: one more install (requests 8, the first write mode, depth DEPTH)
# under perf record -g, and where its time went (self time per symbol, then
# per shared object).
if os.environ.get("PERF") == "1":
    tree = fresh(os.path.join(work, "install"))
    metafile = os.path.join(work, "local-metafile.json")
    if os.path.exists(metafile):
        os.unlink(metafile)
    config = os.path.join(work, "install.json")
    rb.driver_config(config, base, tree, metafile, 8, work, base + "1.0/catalog.json",
                     dict(rb.WRITE_MODES[0][1], **{"storage.httpPipelineDepth": depth}))
    perf_data = os.path.join(os.path.dirname(os.path.dirname(driver)), "repository-install.perf.data")
    subprocess.run(["perf", "record", "-q", "-g", "-o", perf_data, driver, config] + rb.DRIVER_ARGS,
                   stdout=subprocess.DEVNULL, check=True)
    for sort in ("symbol", "dso"):
        report = subprocess.run(["perf", "report", "-i", perf_data, "--stdio", "--no-children",
                                 "-g", "none", "--sort", sort, "--percent-limit", "1"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        print("\n".join(l for l in report.stdout.splitlines() if l and not l.startswith("#")))
    print("profile kept in %s" % perf_data)
PY
