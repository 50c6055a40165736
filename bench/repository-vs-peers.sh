#!/usr/bin/env bash
# A fresh install (version 1.0) and an update (1.0 to 2.0, about 5 % of the
# bytes changed over many files; bench/gen_repo_tree.py, about 1 GiB in 5,000
# files) by the repository driver (tools/repository_run, optimised build,
# pieces and deltas from nginx) side by side in one run, over loopback, with
#   rsync -a --delete --stats from an rsync daemon (one module per version);
#   zsync of a tar of each version (zsyncmake's output on nginx), seeded with
#     the old tar for the update, then tar -x into a folder;
#   casync extract from an http store on nginx (casync make), seeded with the
#     old tree for the update.
# Each run's wall time, CPU time (user + system), peak resident size (GNU
# time's) and bytes the server sent (nginx's access log; rsync's own count
# of bytes received); ROUNDS=N rounds (default 3), medians printed, then the
# ratios against each peer. Goals: install faster than every peer; update
# no slower than the fastest peer, with no more server bytes than the
# smallest. Results are checked against the trees with diff. Reports,
# never asserts. Each run also prints a perf stat line (page faults,
# context switches, CPU migrations) on stderr.
#   bench/repository-vs-peers.sh [build-dir]   (default build/bench)
# SIZE_MB=N and FILES=N shrink the content (kept in
# build-dir/repo-bench-data-SIZE-FILES, REPO_BENCH_DATA=DIR elsewhere);
# REQUESTS=N is our "requests" (default 8); ours runs in both write modes
# (written through, the default, and "systemBuffer"; BUFFER=through or
# system keeps one).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(mkdir -p "${1:-$root/build/bench}" && cd "${1:-$root/build/bench}" && pwd)"
. "$root/bench/bench-build.sh"
. "$root/bench/repo-bench.sh"
bench_need_packages time nginx rsync zsync casync
# Without the driver in this tree the peers still run, alone.
bench_build "$build" repository_run 2>/dev/null || echo "no repository_run here: the peers only" >&2
repo_bench_data "${REPO_BENCH_DATA:-$build/repo-bench-data-${SIZE_MB:-1024}-${FILES:-5000}${PADS:+-$PADS}}"

# The peers' forms of the same versions, made once beside the published ones.
if [ ! -f "$data/peers-done" ]; then
  echo "making the peers' content (once)" >&2
  rm -rf "$data/www/tar" "$data/www/castore" "$data/www"/*.caidx
  mkdir -p "$data/www/tar"
  for v in v1 v2; do
    tar -C "$data/trees/$v" -cf "$data/www/tar/$v.tar" .
    (cd "$data/www/tar" && zsyncmake -u "$v.tar" -o "$v.tar.zsync" "$v.tar")
    casync make --store="$data/www/castore" "$data/www/$v.caidx" "$data/trees/$v" >/dev/null
  done
  touch "$data/peers-done"
fi

bench_begin
repo_bench_serve
rsync_port=$(bench_free_port)
cat >rsyncd.conf <<CONF
port = $rsync_port
address = 127.0.0.1
pid file = $work/rsyncd.pid
use chroot = no
munge symlinks = no
$( [ "$(id -u)" = 0 ] && printf 'uid = root\ngid = root\n' )
[v1]
path = $data/trees/v1
[v2]
path = $data/trees/v2
CONF
rsync --daemon --no-detach --config="$work/rsyncd.conf" &
bench_server="$bench_server $!"
bench_wait_port "$rsync_port"

python3 - "$root/bench" "$build/tools/repository_run" "$work" "$data" "$base" "${ROUNDS:-3}" \
  "rsync://127.0.0.1:$rsync_port/" "${REQUESTS:-8}" <<'PY'
import os, re, shutil, subprocess, sys
sys.path.insert(0, sys.argv[1])
import repo_bench as rb
driver, work, data, base, rounds = sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6])
rsync_base, requests = sys.argv[7], int(sys.argv[8])
trees = {v: os.path.join(data, "trees", v) for v in ("v1", "v2")}
sent = rb.SentBytes(os.path.join(work, "nginx/access.log"), base)
# The run under way ("install rsync"), the label of its perf stat line.
running = [None]

def at(name):
    path = os.path.join(work, name)
    shutil.rmtree(path, ignore_errors=True)
    if os.path.exists(path):
        os.unlink(path)
    return path

def check(who, version, tree):
    if not rb.same_tree(trees[version], tree):
        sys.exit("%s: the tree differs from %s" % (who, version))

def served(argv):
    sent.start()
    wall, cpu, rss, _ = rb.measure(argv, work, cwd=work, label=running[0])
    return wall, cpu, rss, sent.stop()[0]

# Ours: the install keeps the saved metafile, which the update starts from.
def ours_install(options):
    tree, meta = at("ours-v1"), at("ours-v1.json")
    rb.driver_config(at("ours.json"), base, tree, meta, requests, work, base + "1.0/catalog.json",
                     options)
    figures = served([driver, os.path.join(work, "ours.json")] + rb.DRIVER_ARGS)
    check("repository_run", "v1", tree)
    return figures

def ours_update(options):
    tree, meta = at("ours-v2"), at("ours-v2.json")
    subprocess.run(["cp", "-a", os.path.join(work, "ours-v1"), tree], check=True)
    shutil.copy(os.path.join(work, "ours-v1.json"), meta)
    rb.driver_config(at("ours.json"), base, tree, meta, requests, work, None, options)
    figures = served([driver, os.path.join(work, "ours.json")] + rb.DRIVER_ARGS)
    check("repository_run", "v2", tree)
    return figures

def rsync(version, tree):
    wall, cpu, rss, out = rb.measure(["rsync", "-a", "--delete", "--stats",
                                      rsync_base + version + "/", tree + "/"], work,
                                     label=running[0])
    received = re.search(r"Total bytes received: ([0-9,]+)", out)
    check("rsync", version, tree)
    return wall, cpu, rss, int(received.group(1).replace(",", ""))

def rsync_install():
    return rsync("v1", at("rsync-v1"))

def rsync_update():
    tree = at("rsync-v2")
    subprocess.run(["cp", "-a", trees["v1"], tree], check=True)
    return rsync("v2", tree)

# zsync brings the tar; the tree is tar -x of it, measured apart and added.
def zsync(version, seed):
    out, tree = at(version + ".tar"), at("zsync-" + version)
    at(version + ".tar.part")
    argv = ["zsync", "-q", "-o", out] + (["-i", seed] if seed else [])
    wall, cpu, rss, bytes_sent = served(argv + [base + "tar/%s.tar.zsync" % version])
    os.makedirs(tree)
    twall, tcpu, trss, _ = rb.measure(["tar", "-xf", out, "-C", tree], work,
                                      label=running[0] + " (tar -x)")
    check("zsync", version, tree)
    return wall + twall, cpu + tcpu, max(rss, trss), bytes_sent

def casync(version, seed):
    tree = at("casync-" + version)
    argv = ["casync", "extract", "--store=" + base + "castore"]
    argv += ["--seed=" + seed] if seed else []
    figures = served(argv + [base + version + ".caidx", tree])
    check("casync", version, tree)
    return figures

ours = ["ours r=%d%s" % (requests, label) for label, _ in rb.WRITE_MODES]
cases = [("install", who, lambda o=options: ours_install(o))
         for who, (_, options) in zip(ours, rb.WRITE_MODES)]
cases += [("install", "rsync", rsync_install),
         ("install", "zsync + tar -x", lambda: zsync("v1", None)),
         ("install", "casync", lambda: casync("v1", None))]
cases += [("update", who, lambda o=options: ours_update(o))
          for who, (_, options) in zip(ours, rb.WRITE_MODES)]
cases += [("update", "rsync", rsync_update),
         ("update", "zsync + tar -x", lambda: zsync("v2", os.path.join(data, "www/tar/v1.tar"))),
         ("update", "casync", lambda: casync("v2", trees["v1"]))]
have_ours = os.access(driver, os.X_OK)
if not have_ours:
    cases = [c for c in cases if not c[1].startswith("ours")]
results = {(run, who): [] for run, who, _ in cases}
for _ in range(rounds):
    for run, who, step in cases:
        running[0] = "%s %s" % (run, who)
        results[(run, who)].append(step())
size = rb.tree_bytes(trees["v1"])
print("v1: %d MiB; update to v2: %d MiB; %d rounds; MB/s of v1's bytes" %
      (size >> 20, rb.tree_bytes(trees["v2"]) >> 20, rounds))
m = rb.print_rows([(run, who, results[(run, who)]) for run, who, _ in cases], size)
for run in ("install", "update") if have_ours else ():
    peers = [who for r, who, _ in cases if r == run and who not in ours]
    fewest = min(m[(run, p)][3] for p in peers)
    for who in ours:
        ratios = ", ".join("%s %.2f" % (p, m[(run, p)][0] / m[(run, who)][0]) for p in peers)
        print("%s, %s: rate ours/peer %s; server bytes ours/fewest peer's %.2f" %
              (run, who, ratios, m[(run, who)][3] / fewest))
PY
