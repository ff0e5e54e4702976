#!/usr/bin/env bash
# Installs what the build and the tests need (Debian 12), builds, and runs
# every test plainly, the Debian packages (which run the tests again as root
# and as nobody), each fuzz target for a bounded time, and every test again
# under AddressSanitizer and UndefinedBehaviorSanitizer.
# Usage: tests/run_all.sh            (as root, or with sudo available)
#        SKIP_INSTALL=1 SKIP_SANITIZE=1 SKIP_FUZZ=1 SKIP_PACKAGE=1 tests/run_all.sh
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
jobs=$(nproc)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

if [ "${SKIP_INSTALL:-0}" != 1 ]; then
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    build-essential cmake pkg-config gcc-multilib libgtest-dev libgmock-dev libbenchmark-dev \
    libevent-dev libc-ares-dev libssl-dev libmxml-dev libgsasl-dev openssl ca-certificates python3 procps \
    dovecot-pop3d nlohmann-json3-dev clang-14 libclang-rt-14-dev groff-base >/dev/null
  # The Debian package build and its check.
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    dpkg-dev debhelper lintian git iproute2 util-linux >/dev/null
  tests/support/servers/install_popa3d.sh 2>/dev/null || true
  tests/support/servers/install_courier.sh 2>/dev/null || true
fi

run_suite() {  # build dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$top" -B "$dir" -DPOP3LIB_WERROR=ON -DPOP3LIB_E2E=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 300 --no-tests=error)
}

run_suite "$top/build-ci"
if [ "${SKIP_PACKAGE:-0}" != 1 ]; then
  as_root sh tests/packaging/check_deb.sh "$top"
fi
if [ "${SKIP_FUZZ:-0}" != 1 ] && [ -f fuzz/CMakeLists.txt ]; then
  tests/run_fuzz.sh "$top/build-ci-fuzz" "${FUZZ_SECONDS:-60}"
fi
if [ "${SKIP_SANITIZE:-0}" != 1 ]; then
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite "$top/build-ci-asan" -DPOP3LIB_SANITIZE=ON
fi
