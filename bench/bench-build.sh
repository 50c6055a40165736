# Sourced by the bench scripts: bench_build DIR TARGET configures DIR as a
# Release build with the benchmarks and builds TARGET when it is missing.
bench_build() {
  local root
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  if [ ! -x "$1/bench/$2" ]; then
    cmake -S "$root" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOST_BENCH=ON \
      -DHOST_TESTS=OFF >/dev/null
    cmake --build "$1" --target "$2" >/dev/null
  fi
}
