#!/usr/bin/env python3
"""Times one document row against python on the same bytes and prints
python's time divided by ours (above 1: we are faster), each side the median
of five rounds in this one run. Called by bench/json-load-vs-python.sh,
bench/json-write-vs-python.sh and bench/plist-load-vs-python.sh.
Usage: docs-vs-python.py <json-load|json-write|plist-load> <build dir> <docs dir>"""
import json
import os
import plistlib
import statistics
import subprocess
import sys
import time

ROUNDS = 5


def ours(build, binary, name, env):
    """Median seconds of the benchmark over the rounds."""
    out = subprocess.run(
        [os.path.join(build, "bench", binary), "--benchmark_filter=^%s/" % name,
         "--benchmark_repetitions=%d" % ROUNDS, "--benchmark_format=json"],
        env=dict(os.environ, **env), check=True, capture_output=True, text=True).stdout
    times = [b["real_time"] / 1000.0 for b in json.loads(out)["benchmarks"]
             if b.get("run_type") == "iteration"]
    if len(times) != ROUNDS or any(b.get("error_occurred") for b in json.loads(out)["benchmarks"]):
        sys.exit("%s did not run: %s" % (name, out[-500:]))
    return statistics.median(times)


def peer(action):
    times = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def show(label, mine, theirs):
    print("%-34s ours %8.1f ms  python %8.1f ms  ratio %5.2f" %
          (label, mine * 1000, theirs * 1000, theirs / mine))


def main():
    row, build, docs = sys.argv[1], sys.argv[2], sys.argv[3]
    catalog = os.path.join(docs, "catalog.json")
    small = os.path.join(docs, "small.jsonl")
    env = {"HOST_BENCH_JSON_FILE": catalog, "HOST_BENCH_JSON_SMALL": small,
           "HOST_BENCH_PLIST_FILE": os.path.join(docs, "catalog.plist")}
    if row == "json-load":
        text = open(catalog, "rb").read()
        lines = open(small, "rb").read().splitlines()
        show("JSON load, %d MB catalog" % (len(text) >> 20),
             ours(build, "json_bench", "BM_JsonLoadFile", env), peer(lambda: json.loads(text)))
        show("JSON load, %d small documents" % len(lines),
             ours(build, "json_bench", "BM_JsonLoadSmall", env),
             peer(lambda: [json.loads(line) for line in lines]))
    elif row == "json-write":
        # json.dumps as our writer writes: compact, non-ASCII as \\u escapes.
        value = json.loads(open(catalog, "rb").read())
        values = [json.loads(line) for line in open(small, "rb").read().splitlines()]
        options = {"ensure_ascii": True, "separators": (",", ":")}
        show("JSON write, catalog", ours(build, "json_bench", "BM_JsonWriteFile", env),
             peer(lambda: json.dumps(value, **options)))
        show("JSON write, %d small documents" % len(values),
             ours(build, "json_bench", "BM_JsonWriteSmall", env),
             peer(lambda: [json.dumps(v, **options) for v in values]))
    elif row == "plist-load":
        data = open(env["HOST_BENCH_PLIST_FILE"], "rb").read()
        show("property-list load, %d MB" % (len(data) >> 20),
             ours(build, "docs_bench", "BM_PlistLoadFile", env), peer(lambda: plistlib.loads(data)))
    else:
        sys.exit("unknown row " + row)


if __name__ == "__main__":
    main()
