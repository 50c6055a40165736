#!/usr/bin/env bash
# 1080p RGBA PNG decoding against python3-pil on the same bytes: a frame-like
# picture (gradients, flat panels, text-like noise) that PIL encodes at its
# default level. Prints each side's median milliseconds per decode and PIL's
# time divided by ours (above 1: we are faster).
# Usage: bench/image-vs-pil.sh [build-dir]   (default build/bench; it is
# configured and built with -DHOST_BENCH=ON in Release when missing)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/bench}"
# shellcheck source=bench/bench-build.sh
. "$root/bench/bench-build.sh"
. "$root/bench/bench-timed.sh"
bench_build "$build" image_bench
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 - "$work/frame.png" <<'PY'
import random, sys
from PIL import Image, ImageDraw
w, h = 1920, 1080
im = Image.new("RGBA", (w, h))
px = im.load()
rnd = random.Random(7)
for y in range(h):
    for x in range(w):
        px[x, y] = (x * 255 // w, y * 255 // h, (x + y) & 255, 255 if y < 900 else (x & 255))
d = ImageDraw.Draw(im)
for i in range(40):
    x, y = rnd.randrange(w - 300), rnd.randrange(h - 200)
    d.rectangle((x, y, x + rnd.randrange(50, 300), y + rnd.randrange(20, 200)),
                fill=(rnd.randrange(256), rnd.randrange(256), rnd.randrange(256), 255))
for i in range(3000):
    x, y = rnd.randrange(w - 60), rnd.randrange(h - 12)
    d.text((x, y), "Sample %d" % i, fill=(0, 0, 0, 255))
im.save(sys.argv[1])
PY
ours=$(HOST_BENCH_IMAGE="$work/frame.png" bench_quiet bench_perf "image ours" \
  "$build/bench/image_bench" --benchmark_filter='BM_ImageDecodePng/' --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_format=csv |
  awk -F, '/_median/ { print $3 }')
pil=$(bench_perf "image PIL" /usr/bin/python3 - "$work/frame.png" <<'PY'
import io, statistics, sys, time
from PIL import Image
data = open(sys.argv[1], "rb").read()
runs = []
for _ in range(5):
    start, count = time.perf_counter(), 0
    while time.perf_counter() - start < 2.0:
        im = Image.open(io.BytesIO(data))
        im.load()
        count += 1
    runs.append((time.perf_counter() - start) * 1000 / count)
print("%.3f" % statistics.median(runs))
PY
)
size=$(stat -c %s "$work/frame.png")
printf 'image 1920x1080 RGBA PNG (%d bytes): ours %.2f ms, PIL %.2f ms, PIL/ours %.2f\n' \
  "$size" "$ours" "$pil" "$(echo "$pil / $ours" | bc -l)"
