# Sourced by scripts/test and scripts/run: installs the Debian packages the
# build and the tests need, only those dpkg-query does not find installed.
HOST_PACKAGES="cmake ninja-build g++ clang libclang-rt-14-dev googletest libgtest-dev libgmock-dev
libbenchmark-dev ccache python3 faketime strace zlib1g-dev libminizip-dev"
# Packages later work adds: keep the list in scripts/packages.txt, one per line.
if [ -f "$(dirname "${BASH_SOURCE[0]}")/packages.txt" ]; then
  HOST_PACKAGES="$HOST_PACKAGES $(grep -v '^#' "$(dirname "${BASH_SOURCE[0]}")/packages.txt" | tr '\n' ' ')"
fi

host_install_deps() {
  local missing=""
  local p
  for p in $HOST_PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing="$missing $p"
    fi
  done
  if [ -n "$missing" ]; then
    echo "Installing:$missing"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
  fi
}

host_jobs() {
  nproc 2>/dev/null || echo 2
}
