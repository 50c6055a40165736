#!/usr/bin/env bash
# The RepositorySync task run from a workflow (bench/repositorytask_bench.cpp)
# installing a fresh tree beside `rsync -a` of the same tree, in one run over
# loopback: ours fetches version 1.0 published by tools/publish/publish.py
# (bench/gen_repo_tree.py, SIZE_MB MiB in FILES files, default 2048 and
# 10000) from nginx, written through (the default) and with systemBuffer,
# rsync the same tree from an rsync daemon, each into an empty folder. Each side is the median of three runs, every run after a
# sync; ours includes the workflow's start and completion, rsync its process
# start-up. Both results are checked against the tree. Reports, never
# asserts. perf stat counts (page faults, context switches, migrations) go
# to stderr: one line for each mode's benchmark process (all its runs), one
# per rsync run.
# Usage: bench/repository-task-vs-rsync.sh [build-dir]   (default build/bench;
# it is configured and built with -DHOST_BENCH=ON in Release when missing)
# The content is made once in build-dir/repo-bench-data-SIZE-FILES
# (REPO_BENCH_DATA=DIR elsewhere); REQUESTS=N is our "requests" (default 8).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(mkdir -p "${1:-$root/build/bench}" && cd "${1:-$root/build/bench}" && pwd)"
. "$root/bench/bench-build.sh"
. "$root/bench/repo-bench.sh"
bench_need_packages nginx rsync
bench_build "$build" repositorytask_bench
export SIZE_MB="${SIZE_MB:-2048}" FILES="${FILES:-10000}"
repo_bench_data "${REPO_BENCH_DATA:-$build/repo-bench-data-$SIZE_MB-$FILES}"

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
CONF
rsync --daemon --no-detach --config="$work/rsyncd.conf" &
bench_server="$bench_server $!"
bench_wait_port "$rsync_port"

# Ours in both write modes: written through (the default) and systemBuffer.
for mode in 0 1; do
  mkdir -p ours
  HOST_BENCH_REPO_BASE="$base" HOST_BENCH_REPO_DIR="$work/ours" \
    HOST_BENCH_REPO_REQUESTS="${REQUESTS:-8}" HOST_BENCH_REPO_SYSTEMBUFFER=$mode \
    bench_perf "RepositorySync systemBuffer=$mode (all runs)" \
    "$build/bench/repositorytask_bench" --benchmark_format=json >"ours$mode.json" 2>ours.log
  # bench_perf's line went to the log with the benchmark's own stderr.
  grep "^perf " ours.log >&2 || true
  python3 - "$root/bench" "$data/trees/v1" "$work/ours/tree" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import repo_bench as rb
if not rb.same_tree(sys.argv[2], sys.argv[3]):
    sys.exit("RepositorySync: the tree differs from v1")
PY
  rm -rf ours
done

python3 - "$root/bench" "$work" "$data" "rsync://127.0.0.1:$rsync_port/v1/" <<'PY'
import json, os, shutil, statistics, subprocess, sys, time
sys.path.insert(0, sys.argv[1])
import repo_bench as rb
work, data, source = sys.argv[2], sys.argv[3], sys.argv[4]
tree = os.path.join(data, "trees/v1")
mine_s = []
for mode in (0, 1):
    runs = json.load(open(os.path.join(work, "ours%d.json" % mode)))["benchmarks"]
    failed = [b for b in runs if b.get("error_occurred")]
    if failed:
        sys.exit("RepositorySync: " + failed[0].get("error_message", "failed"))
    median = [b for b in runs if b.get("aggregate_name") == "median"][0]
    mine_s.append(median["real_time"] / 1e3)

times = []
target = os.path.join(work, "rsync")
for round in range(3):
    shutil.rmtree(target, ignore_errors=True)
    subprocess.run(["sync"])
    start = time.perf_counter()
    rb.perf_run("rsync -a", ["rsync", "-a", "--delete", source, target + "/"], work, check=True)
    times.append(time.perf_counter() - start)
    if round == 0 and not rb.same_tree(tree, target):
        sys.exit("rsync: the tree differs from v1")
shutil.rmtree(target)
peer_s = statistics.median(times)
size = rb.tree_bytes(tree)
print("%d MiB in %d files" % (size >> 20, sum(len(f) for _, _, f in os.walk(tree))))
print("%-28s %10s %10s %-10s %7s" % ("task", "ours MB/s", "peer MB/s", "peer", "ratio"))
for label, seconds in zip(("RepositorySync", "RepositorySync systemBuffer"), mine_s):
    print("%-28s %10.1f %10.1f %-10s %7.2f" % (label, size / seconds / 1e6, size / peer_s / 1e6,
                                              "rsync -a", peer_s / seconds))
PY
