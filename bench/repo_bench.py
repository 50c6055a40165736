"""Helpers of the repository benchmarks (storage-install-vs-curl.sh,
repository-vs-peers.sh): one measured process, bytes nginx sent for it,
tree comparison, the driver's configuration and the figures' table."""
import filecmp
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
import urllib.error
import urllib.request


# The published documents are not signed: the driver runs with the checks
# off (they cover the alias, catalog and metafile, never the pieces).
DRIVER_ARGS = ["--disablesecurity"]


def perf_usable():
    """1 when perf stat can count here and BENCH_PERF is not 0 (as
    bench_perf of bench-build.sh decides)."""
    if os.environ.get("BENCH_PERF", "1") == "0" or shutil.which("perf") is None:
        return 0
    return subprocess.run(["perf", "stat", "-e", "page-faults", "true"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


PERF = perf_usable()


def perf_line(label, counts):
    """The line bench_perf prints, from perf stat -x, output."""
    figures = {}
    for line in open(counts).read().splitlines():
        fields = line.split(",")
        if len(fields) > 2:
            for event in ("page-faults", "context-switches", "cpu-migrations"):
                if fields[2].startswith(event):
                    figures[event] = fields[0]
    sys.stderr.write("perf %s: page-faults %s, context-switches %s, cpu-migrations %s\n" %
                     (label, figures.get("page-faults", ""), figures.get("context-switches", ""),
                      figures.get("cpu-migrations", "")))


def perf_run(label, argv, work, **options):
    """subprocess.run of argv under perf stat (when usable), then its
    "perf LABEL: ..." line on stderr; options go to subprocess.run."""
    counts = os.path.join(work, "perf.txt")
    if PERF:
        argv = ["perf", "stat", "-x,", "-o", counts, "-e",
                "page-faults,context-switches,cpu-migrations", "--"] + argv
    done = subprocess.run(argv, **options)
    if PERF:
        perf_line(label, counts)
    return done


def measure(argv, work, cwd=None, label=None):
    """(wall s, cpu s, peak RSS MiB, stdout) of one command. GNU time
    measures it: a child forked from this python would carry python's size
    as its peak. With a label, perf stat counts the run (outside GNU time,
    so its counts cover the command alone) and a "perf LABEL: ..." line goes
    to stderr. Stops the benchmark when the command fails."""
    figures = os.path.join(work, "time.txt")
    counts = os.path.join(work, "perf.txt")
    timed = ["/usr/bin/time", "-o", figures, "-f", "%U %S %M"] + argv
    if label and PERF:
        timed = ["perf", "stat", "-x,", "-o", counts, "-e",
                 "page-faults,context-switches,cpu-migrations", "--"] + timed
    # Earlier runs' dirty pages written back first, so no run pays for
    # another's writes.
    subprocess.run(["sync"])
    start = time.perf_counter()
    done = subprocess.run(timed, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    if label and PERF:
        perf_line(label, counts)
    if done.returncode != 0:
        sys.exit("%s failed (%d):\n%s\n%s" % (" ".join(argv), done.returncode,
                                            done.stdout.decode(errors="replace")[-2000:],
                                            done.stderr.decode(errors="replace")[-2000:]))
    user, system, rss = open(figures).read().split()[-3:]
    return wall, float(user) + float(system), int(rss) / 1024.0, done.stdout.decode(errors="replace")


class SentBytes:
    """Bytes nginx sent between two points of the run, from its access log
    ("URI status bytes" lines). nginx logs an answer after sending it, so
    the end is a marker request made after the client exited: with one
    worker, every earlier answer is logged before the marker's."""

    def __init__(self, log, base):
        self.log, self.base, self.count = log, base, 0

    def _lines(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().splitlines()

    def start(self):
        self.first = len(self._lines())

    def stop(self):
        self.count += 1
        marker = "/bench-marker-%d" % self.count
        try:
            urllib.request.urlopen(self.base + marker.lstrip("/")).read()
        except urllib.error.HTTPError:
            pass
        while True:
            lines = self._lines()
            ends = [i for i, line in enumerate(lines) if line.split(" ")[0] == marker]
            if ends:
                break
            time.sleep(0.05)
        answers = [line.split(" ") for line in lines[self.first:ends[0]]]
        return sum(int(a[2]) for a in answers), len(answers)


def tree_entries(root):
    """{relative name: link target resolved inside the tree, or None for a
    file}; folders only through what they hold."""
    out = {}
    for folder, dirs, names in os.walk(root):
        for name in dirs + names:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                out[rel] = os.path.normpath(os.path.join(os.path.dirname(rel), os.readlink(path)))
            elif os.path.isfile(path):
                out[rel] = None
    return out


def same_tree(expected, actual):
    """1 when both trees hold the same names and bytes, and links that lead
    to the same place (a link's text may differ: "f" and "../dir/f")."""
    a, b = tree_entries(expected), tree_entries(actual)
    if a != b:
        return 0
    return all(filecmp.cmp(os.path.join(expected, rel), os.path.join(actual, rel), shallow=False)
               for rel, link in a.items() if link is None)


def tree_bytes(root):
    total = 0
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            if not os.path.islink(path):
                total += os.path.getsize(path)
    return total


def drop_caches():
    """Empties the page cache when this process may; 0 when it may not."""
    subprocess.run(["sync"])
    try:
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        return 1
    except OSError:
        return 0


# The driver's write modes, each a row of its own: "written through" is the
# default (every file synced before it takes its name); "systemBuffer"
# writes through the page cache as the peers do, and syncs once, before
# the local metafile is saved. BUFFER=through or BUFFER=system keeps one.
WRITE_MODES = [(label, options) for label, options in
               (("", {}), (" systemBuffer", {"storage.systemBuffer": True}))
               if os.environ.get("BUFFER", "both") in ("both", "system" if options else "through")]


def driver_config(path, base, tree, metafile, requests, work, catalog=None, options_extra=None):
    """The repository driver's configuration: a fresh install when catalog
    names one version's catalog.json, else the alias and the catalog base
    (an update from the saved local metafile); options are added to the
    driver's options."""
    repo = {"repository": "game", "metafile": metafile, "alias": base + "alias.json",
            "catalog": catalog or base, "local": {"type": "file", "path": tree},
            "requests": requests}
    options = {"storage.lockDirectory": os.path.join(work, "lock") + "/"}
    options.update(options_extra or {})
    with open(path, "w") as f:
        json.dump({"repository": repo, "options": options}, f, indent=1)


def print_rows(rows, size):
    """rows: (run, who, [(wall, cpu, rss, sent)...]); prints medians with MB/s
    of size bytes; returns {(run, who): medians}."""
    print("%-14s %-22s %8s %8s %8s %9s %10s" %
          ("run", "who", "wall s", "MB/s", "cpu s", "rss MiB", "sent MB"))
    out = {}
    for run, who, results in rows:
        m = [statistics.median(r[i] for r in results) for i in range(3)]
        sent = [r[3] for r in results if r[3] is not None]
        m.append(statistics.median(sent) if sent else None)
        out[(run, who)] = m
        sent = "-" if m[3] is None else "%.1f" % (m[3] / 1e6)
        print("%-14s %-22s %8.2f %8.1f %8.2f %9.1f %10s" %
              (run, who, m[0], size / 1e6 / m[0], m[1], m[2], sent))
    return out
