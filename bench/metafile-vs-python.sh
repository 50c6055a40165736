#!/usr/bin/env bash
# A 100,000-file metafile (tools/fixtures/gen_metafile.py, SHA-1 digests of 1 MiB
# pieces) loaded and validated by us, against python's json.loads of the
# same bytes: prints python's time divided by ours, the median of five
# rounds of each in one run.
# Usage: bench/metafile-vs-python.sh [build-dir]   (default build/bench)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/bench}"
. "$root/bench/bench-build.sh"
bench_build "$build" metafile_bench
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 "$root/tools/fixtures/gen_metafile.py" --files 100000 --piece-size 1048576 --algorithm sha1 \
  --max-size 400000 --fake-digests --out "$work/metafile.json"
python3 "$root/bench/docs-vs-python.py" metafile-load "$build" "$work"
