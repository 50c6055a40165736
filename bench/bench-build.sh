# Sourced by the bench scripts: bench_build DIR TARGET configures DIR as a
# Release build with the benchmarks and builds TARGET (a program of bench/ or
# tools/) when it is missing;
# bench_certs, bench_free_port and bench_wait_port serve the scripts that
# run a TLS or HTTP peer.
bench_build() {
  local root
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  if [ ! -x "$1/bench/$2" ] && [ ! -x "$1/tools/$2" ]; then
    cmake -S "$root" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOST_BENCH=ON \
      -DHOST_TESTS=OFF >/dev/null
    cmake --build "$1" --target "$2" >/dev/null
  fi
}

# bench_certs ALTNAMES: a root ("ca.pem", "ca.der") and a server leaf for
# localhost ("leaf.pem", "leaf.key") with the given subjectAltName list,
# made with openssl in the current folder.
bench_certs() {
  printf '%s\n' "basicConstraints=critical,CA:TRUE" "keyUsage=critical,keyCertSign,cRLSign" >ca.ext
  printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature,keyEncipherment" \
    "extendedKeyUsage=serverAuth" "subjectAltName=$1" >leaf.ext
  openssl req -new -newkey rsa:2048 -nodes -keyout ca.key -subj "/CN=Bench Root CA" -out ca.csr 2>/dev/null
  openssl x509 -req -in ca.csr -signkey ca.key -days 2 -extfile ca.ext -out ca.pem 2>/dev/null
  openssl req -new -newkey rsa:2048 -nodes -keyout leaf.key -subj "/CN=localhost" -out leaf.csr 2>/dev/null
  openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial "0x$(openssl rand -hex 8)" \
    -days 2 -extfile leaf.ext -out leaf.pem 2>/dev/null
  openssl x509 -in ca.pem -outform DER -out ca.der
}

# A port on 127.0.0.1 nothing listens on now.
bench_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits (up to 10 s) until something accepts on 127.0.0.1:PORT.
bench_wait_port() {
  for _ in $(seq 100); do
    python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()' \
      "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# A scratch folder ($work, made the current folder) and the peer servers the
# run starts (their pids in $bench_server, separated by blanks), all gone
# when the script exits.
bench_begin() {
  work="$(mktemp -d)"
  bench_server=""
  trap bench_end EXIT
  cd "$work"
}

bench_end() {
  # One pid, or several separated by blanks.
  for pid in $bench_server; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}

# bench_need_packages PACKAGE...: installs the Debian packages a script's
# peers need when some are missing (apt-get, as root or through sudo).
bench_need_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} = 0 ] && return 0
  local sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}" >/dev/null
}

# bench_perf LABEL COMMAND...: runs COMMAND (its output and exit status
# untouched) counting its page faults, context switches and CPU migrations
# with perf stat, then prints one line "perf LABEL: ..." on stderr. Without a
# usable perf (not installed, or counters refused) it runs COMMAND alone.
# BENCH_PERF=0 turns the lines off.
bench_perf() {
  local label="$1" out rc=0
  shift
  if ! bench_perf_usable; then
    "$@"
    return
  fi
  out="$(mktemp)"
  perf stat -x, -o "$out" -e page-faults,context-switches,cpu-migrations -- "$@" || rc=$?
  bench_perf_line "$label" "$out"
  return $rc
}

# Whether perf stat can count here (installed, counters allowed, lines on).
bench_perf_usable() {
  [ "${BENCH_PERF:-1}" != 0 ] && command -v perf >/dev/null 2>&1 &&
    perf stat -e page-faults true >/dev/null 2>&1
}

# bench_perf_line LABEL FILE: the "perf LABEL: ..." line from perf stat's
# -x, output in FILE (counts of several processes added up), then FILE goes.
bench_perf_line() {
  awk -F, -v label="$1" '
    $3 ~ /^page-faults/ { pf += $1 }
    $3 ~ /^context-switches/ { cs += $1 }
    $3 ~ /^cpu-migrations/ { mig += $1 }
    END { printf "perf %s: page-faults %d, context-switches %d, cpu-migrations %d\n", label, pf, cs, mig > "/dev/stderr" }' "$2"
  rm -f "$2"
}

# bench_perf_pids LABEL PIDS COMMAND...: runs COMMAND while perf stat counts
# the running server processes PIDS (comma-separated), then prints their
# "perf LABEL: ..." line as bench_perf does. Without a usable perf it runs
# COMMAND alone.
bench_perf_pids() {
  local label="$1" pids="$2" out counter
  shift 2
  if ! bench_perf_usable; then
    "$@"
    return
  fi
  out="$(mktemp)"
  perf stat -x, -o "$out" -e page-faults,context-switches,cpu-migrations -p "$pids" &
  counter=$!
  sleep 0.1
  "$@"
  kill -INT "$counter" 2>/dev/null || true
  wait "$counter" 2>/dev/null || true
  bench_perf_line "$label" "$out"
}
