#!/usr/bin/env python3
"""Times one document row against python on the same bytes and prints
python's time divided by ours (above 1: we are faster), each side the median
of five alternating rounds in this one run. Every round of either side is a
fresh process under bench_perf (one "perf" line of page faults and context
switches each), so both start with a cold heap. Called by
bench/json-load-vs-python.sh, bench/json-write-vs-python.sh,
bench/plist-load-vs-python.sh and bench/metafile-vs-python.sh.
Usage: docs-vs-python.py <json-load|json-write|plist-load|metafile-load> <build dir> <docs dir>
       docs-vs-python.py --peer <row> <docs dir> <file|small>   (one timed round of python)"""
import json
import os
import plistlib
import statistics
import subprocess
import sys
import time

ROUNDS = 5
HERE = os.path.dirname(os.path.abspath(__file__))


def perf_run(label, command, env=None):
    """Runs command under bench_perf (bench/bench-build.sh), which prints one
    "perf LABEL: page-faults ..." line on stderr; returns its stdout."""
    shell = '. "$0"; label="$1"; shift; bench_perf "$label" "$@"'
    return subprocess.run(
        ["bash", "-c", shell, os.path.join(HERE, "bench-build.sh"), label] + command,
        env=env, check=True, stdout=subprocess.PIPE, text=True).stdout


def ours_once(build, binary, name, env):
    """Seconds of one round of the benchmark, in a process of its own."""
    out = perf_run("ours " + name,
                   [os.path.join(build, "bench", binary), "--benchmark_filter=^%s/" % name,
                    "--benchmark_format=json"], dict(os.environ, **env))
    runs = json.loads(out)["benchmarks"]
    if len(runs) != 1 or runs[0].get("error_occurred"):
        sys.exit("%s did not run: %s" % (name, out[-500:]))
    return runs[0]["real_time"] / 1000.0


def python_once(row, docs, case):
    """Seconds of one round of python's side, timed inside a process of its
    own (the reading of the documents is not timed)."""
    out = perf_run("python %s %s" % (row, case),
                   [sys.executable, os.path.abspath(__file__), "--peer", row, docs, case])
    return float(out.strip().splitlines()[-1])


def rounds(build, binary, name, env, row, docs, case):
    """Medians of ours and python's seconds; the rounds alternate, so a
    machine that is busy for a while slows both sides alike."""
    mine, theirs = [], []
    for _ in range(ROUNDS):
        mine.append(ours_once(build, binary, name, env))
        theirs.append(python_once(row, docs, case))
    return statistics.median(mine), statistics.median(theirs)


def peer_action(row, docs, case):
    """What python's side times for one case of a row, with its input read."""
    catalog = os.path.join(docs, "catalog.json")
    small = os.path.join(docs, "small.jsonl")
    if row == "json-load" and case == "file":
        text = open(catalog, "rb").read()
        return lambda: json.loads(text)
    if row == "json-load":
        lines = open(small, "rb").read().splitlines()
        return lambda: [json.loads(line) for line in lines]
    # json.dumps as our writer writes: compact, non-ASCII as \\u escapes.
    options = {"ensure_ascii": True, "separators": (",", ":")}
    if row == "json-write" and case == "file":
        value = json.loads(open(catalog, "rb").read())
        return lambda: json.dumps(value, **options)
    if row == "json-write":
        values = [json.loads(line) for line in open(small, "rb").read().splitlines()]
        return lambda: [json.dumps(v, **options) for v in values]
    if row == "plist-load":
        data = open(os.path.join(docs, "catalog.plist"), "rb").read()
        return lambda: plistlib.loads(data)
    if row == "metafile-load":
        data = open(os.path.join(docs, "metafile.json"), "rb").read()
        return lambda: json.loads(data)
    sys.exit("unknown peer case %s %s" % (row, case))


def peer(row, docs, case):
    action = peer_action(row, docs, case)
    start = time.perf_counter()
    action()
    print(time.perf_counter() - start)


def show(label, times):
    mine, theirs = times
    print("%-34s ours %8.1f ms  python %8.1f ms  ratio %5.2f" %
          (label, mine * 1000, theirs * 1000, theirs / mine))


def main():
    if sys.argv[1] == "--peer":
        peer(sys.argv[2], sys.argv[3], sys.argv[4])
        return
    row, build, docs = sys.argv[1], sys.argv[2], sys.argv[3]
    catalog = os.path.join(docs, "catalog.json")
    small = os.path.join(docs, "small.jsonl")
    env = {"HOST_BENCH_JSON_FILE": catalog, "HOST_BENCH_JSON_SMALL": small,
           "HOST_BENCH_PLIST_FILE": os.path.join(docs, "catalog.plist"),
           "HOST_BENCH_METAFILE": os.path.join(docs, "metafile.json")}
    if row == "json-load":
        text_mb = os.path.getsize(catalog) >> 20
        lines = len(open(small, "rb").read().splitlines())
        show("JSON load, %d MB catalog" % text_mb,
             rounds(build, "json_bench", "BM_JsonLoadFile", env, row, docs, "file"))
        show("JSON load, %d small documents" % lines,
             rounds(build, "json_bench", "BM_JsonLoadSmall", env, row, docs, "small"))
    elif row == "json-write":
        lines = len(open(small, "rb").read().splitlines())
        show("JSON write, catalog",
             rounds(build, "json_bench", "BM_JsonWriteFile", env, row, docs, "file"))
        show("JSON write, %d small documents" % lines,
             rounds(build, "json_bench", "BM_JsonWriteSmall", env, row, docs, "small"))
    elif row == "plist-load":
        size_mb = os.path.getsize(env["HOST_BENCH_PLIST_FILE"]) >> 20
        show("property-list load, %d MB" % size_mb,
             rounds(build, "docs_bench", "BM_PlistLoadFile", env, row, docs, "file"))
    elif row == "metafile-load":
        files = len(json.loads(open(env["HOST_BENCH_METAFILE"], "rb").read())["files"])
        show("metafile load+validate, %d files" % files,
             rounds(build, "metafile_bench", "BM_MetafileLoadValidate", env, row, docs, "file"))
    else:
        sys.exit("unknown row " + row)


if __name__ == "__main__":
    main()
