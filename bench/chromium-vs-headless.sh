#!/usr/bin/env bash
# The Chromium engine against Chromium driven directly, same binary, same
# 1280x720 page. Start to first paint: ours (browser start, page target,
# attach, navigation, first screencast frame decoded and painted) against
# `chromium --headless --screenshot` (start to the screenshot written and
# the process ended), median of 3 fresh starts each, and their ratio (above
# 1: ours is faster). Message to paint: ms from a native message (the
# page recolours itself) to the paint of that frame, median of 60; no peer
# drives the same path, so it is printed alone. Bridge calls per second:
# 2,000 synchronous NativeInterop.hasInstance calls of a skin page served
# by the skin web server (no peer either).
# Usage: bench/chromium-vs-headless.sh [build-dir]   (default build/bench)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/bench}"
# shellcheck source=bench/bench-build.sh
. "$root/bench/bench-build.sh"
. "$root/bench/bench-timed.sh"
bench_build "$build" chromium_bench
chromium=/usr/lib/chromium/chromium
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cat >"$work/page.html" <<'HTML'
<html><body style="margin:0;background:#204080">
<script>
function DispatchInteropCallback(target, payload) {
  var n = JSON.parse(payload).n;
  document.body.style.background = 'rgb(' + (n * 37 % 256) + ',' + (n * 91 % 256) + ',128)';
}
</script></body></html>
HTML
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ours_start=() frames=()
for i in 1 2 3; do
  out=$(TMPDIR="$work" bench_perf "chromium ours round $i" "$build/bench/chromium_bench" \
    "$work/page.html" 60)
  ours_start+=("$(awk '/^start_ms/ { print $2 }' <<<"$out")")
  frames+=("$(awk '/^frame_ms/ { print $2 }' <<<"$out")")
done
# As root both sides run without the sandbox (our engine does so itself).
sandbox=()
[ "$(id -u)" = 0 ] && sandbox=(--no-sandbox)
peer_start=()
for i in 1 2 3; do
  profile="$(mktemp -d "$work/p.XXXXXX")"
  bench_quiet bench_timed "chromium headless round $i" "$work/peer.times" "$chromium" --headless \
    --no-first-run --no-default-browser-check --disable-extensions "${sandbox[@]}" \
    --user-data-dir="$profile" --window-size=1280,720 --screenshot="$work/shot.png" \
    "file://$work/page.html" >/dev/null
  peer_start+=("$(tail -n 1 "$work/peer.times" | awk '{ printf "%.1f", $1 * 1000 }')")
done
ours=$(printf '%s\n' "${ours_start[@]}" | median)
peer=$(printf '%s\n' "${peer_start[@]}" | median)
frame=$(printf '%s\n' "${frames[@]}" | median)
printf 'start to first paint: ours %s ms, chromium --headless --screenshot %s ms, ratio %s\n' \
  "$ours" "$peer" "$(awk -v a="$ours" -v b="$peer" 'BEGIN { printf "%.2f", b / a }')"
mkdir -p "$work/skin"
cat >"$work/skin/bridge.html" <<'HTML'
<html><body><script>
setTimeout(function () {
  var n = 2000, t0 = performance.now();
  for (var i = 0; i < n; i++) NativeInterop.hasInstance('nope');
  document.title = 'R:' + Math.round(n * 1000 / (performance.now() - t0));
}, 100);
</script></body></html>
HTML
bridge=$(TMPDIR="$work" bench_perf "chromium ours bridge" "$build/bench/chromium_bench" --bridge \
  "$work/skin" |
  awk '/^bridge_calls_per_s/ { print $2 }')
printf 'message to paint, 1280x720: ours %s ms per frame (no peer)\n' "$frame"
printf 'bridge calls per second (synchronous, skin web server): ours %s (no peer)\n' "$bridge"
