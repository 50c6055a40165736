#!/usr/bin/env bash
# Shared part of the document rows: builds the benchmarks when missing,
# generates the documents once into a temporary folder and runs the row.
# Usage: bench/docs-vs-python.sh <json-load|json-write|plist-load> <build-dir>
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
row="$1"
build="$2"
if [ ! -x "$build/bench/json_bench" ] || [ ! -x "$build/bench/docs_bench" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOST_BENCH=ON \
    -DHOST_TESTS=OFF >/dev/null
  cmake --build "$build" --target json_bench docs_bench >/dev/null
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 "$root/bench/gen_bench_docs.py" "$work"
python3 "$root/bench/docs-vs-python.py" "$row" "$build" "$work"
