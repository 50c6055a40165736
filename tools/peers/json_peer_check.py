#!/usr/bin/env python3
"""Checks the host's JSON output against python's json module and jq.

Reads a manifest of "original<TAB>ours" lines. For each line, ours must load
with json.loads and, when an original is given (not "-"), load equal to it
(object_pairs_hook=list keeps member order and duplicate keys). Every output
must also pass `jq -e .` (exit 0, or 1 for a final false or null). Prints one
line per problem and exits 1 when there was any.
"""
import json
import math
import subprocess
import sys


def load(path):
    with open(path, "rb") as f:
        return json.loads(f.read(), object_pairs_hook=list)


def same(a, b):
    # NaN never appears in JSON text; floats from equal texts compare equal.
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return a == b


def jq_problems(paths):
    """One jq run over all outputs; each file again only when that run failed."""
    def run(files):
        # The texts go in as one stream, a line feed between them so that
        # two numbers never run together.
        data = b"\n".join(open(path, "rb").read() for path in files) + b"\n"
        result = subprocess.run(["jq", "-e", "."], input=data, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, check=False)
        return result.returncode <= 1 and not result.stderr, result.stderr
    if not paths or run(paths)[0]:
        return []
    problems = []
    for path in paths:
        ok, error = run([path])
        if not ok:
            problems.append("jq refuses %s: %s" % (path, error.decode(errors="replace")))
    return problems or ["jq refuses the batch"]


def main():
    problems = []
    outputs = []
    with open(sys.argv[1], encoding="utf-8") as manifest:
        for line in manifest:
            original, ours = line.rstrip("\n").split("\t")
            outputs.append(ours)
            try:
                mine = load(ours)
            except Exception as error:  # noqa: BLE001 - report any refusal
                problems.append("python refuses %s (of %s): %s" % (ours, original, error))
                continue
            if original != "-":
                expected = load(original)
                if not same(expected, mine):
                    problems.append("differs: %s -> %s" % (original, ours))
    problems += jq_problems(outputs)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
