#!/usr/bin/env python3
"""Times one document row against python on the same bytes and prints
python's time divided by ours (above 1: we are faster), each side the median
of five alternating rounds in this one run. Called by bench/json-load-vs-python.sh,
bench/json-write-vs-python.sh, bench/plist-load-vs-python.sh and
bench/metafile-vs-python.sh.
Usage: docs-vs-python.py <json-load|json-write|plist-load|metafile-load> <build dir> <docs dir>"""
import json
import os
import plistlib
import statistics
import subprocess
import sys
import time

ROUNDS = 5


def ours_once(build, binary, name, env):
    """Seconds of one round of the benchmark, in a process of its own."""
    out = subprocess.run(
        [os.path.join(build, "bench", binary), "--benchmark_filter=^%s/" % name,
         "--benchmark_format=json"],
        env=dict(os.environ, **env), check=True, capture_output=True, text=True).stdout
    runs = json.loads(out)["benchmarks"]
    if len(runs) != 1 or runs[0].get("error_occurred"):
        sys.exit("%s did not run: %s" % (name, out[-500:]))
    return runs[0]["real_time"] / 1000.0


def rounds(build, binary, name, env, action):
    """Medians of ours and python's seconds; the rounds alternate, so a
    machine that is busy for a while slows both sides alike."""
    mine, theirs = [], []
    for _ in range(ROUNDS):
        mine.append(ours_once(build, binary, name, env))
        start = time.perf_counter()
        action()
        theirs.append(time.perf_counter() - start)
    return statistics.median(mine), statistics.median(theirs)


def show(label, times):
    mine, theirs = times
    print("%-34s ours %8.1f ms  python %8.1f ms  ratio %5.2f" %
          (label, mine * 1000, theirs * 1000, theirs / mine))


def main():
    row, build, docs = sys.argv[1], sys.argv[2], sys.argv[3]
    catalog = os.path.join(docs, "catalog.json")
    small = os.path.join(docs, "small.jsonl")
    env = {"HOST_BENCH_JSON_FILE": catalog, "HOST_BENCH_JSON_SMALL": small,
           "HOST_BENCH_PLIST_FILE": os.path.join(docs, "catalog.plist"),
           "HOST_BENCH_METAFILE": os.path.join(docs, "metafile.json")}
    if row == "json-load":
        text = open(catalog, "rb").read()
        lines = open(small, "rb").read().splitlines()
        show("JSON load, %d MB catalog" % (len(text) >> 20),
             rounds(build, "json_bench", "BM_JsonLoadFile", env, lambda: json.loads(text)))
        show("JSON load, %d small documents" % len(lines),
             rounds(build, "json_bench", "BM_JsonLoadSmall", env,
                    lambda: [json.loads(line) for line in lines]))
    elif row == "json-write":
        # json.dumps as our writer writes: compact, non-ASCII as \\u escapes.
        value = json.loads(open(catalog, "rb").read())
        values = [json.loads(line) for line in open(small, "rb").read().splitlines()]
        options = {"ensure_ascii": True, "separators": (",", ":")}
        show("JSON write, catalog",
             rounds(build, "json_bench", "BM_JsonWriteFile", env,
                    lambda: json.dumps(value, **options)))
        show("JSON write, %d small documents" % len(values),
             rounds(build, "json_bench", "BM_JsonWriteSmall", env,
                    lambda: [json.dumps(v, **options) for v in values]))
    elif row == "plist-load":
        data = open(env["HOST_BENCH_PLIST_FILE"], "rb").read()
        show("property-list load, %d MB" % (len(data) >> 20),
             rounds(build, "docs_bench", "BM_PlistLoadFile", env, lambda: plistlib.loads(data)))
    elif row == "metafile-load":
        data = open(env["HOST_BENCH_METAFILE"], "rb").read()
        files = len(json.loads(data)["files"])
        show("metafile load+validate, %d files" % files,
             rounds(build, "metafile_bench", "BM_MetafileLoadValidate", env,
                    lambda: json.loads(data)))
    else:
        sys.exit("unknown row " + row)


if __name__ == "__main__":
    main()
