#!/usr/bin/env bash
# Installs what the build and the tests need (Debian 12), builds, and runs
# every test plainly, the Debian packages (which run the tests again as root
# and as nobody), each fuzz target for a bounded time, and every test again
# under AddressSanitizer and UndefinedBehaviorSanitizer.
# Usage: tests/run_all.sh            (as root, or with sudo available)
#        SKIP_INSTALL=1 SKIP_SANITIZE=1 SKIP_FUZZ=1 SKIP_PACKAGE=1 tests/run_all.sh
# POP3LIB_SKIP_SERVERS="popa3d courier cyrus" leaves those servers out; their tests
# skip, and the run says so at its end.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
jobs=$(nproc)
started=$(date +%s)
stages=()
stage_done() { stages+=("$1: $(($(date +%s) - $2)) s"); }

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

t=$(date +%s)
if [ "${SKIP_INSTALL:-0}" != 1 ]; then
  tools/packages.sh --install tests
  # Servers that conflict with Dovecot's packages are unpacked, not installed.
  for server in popa3d courier cyrus; do
    case " ${POP3LIB_SKIP_SERVERS:-} " in *" $server "*) continue ;; esac
    as_root "tests/support/servers/install_$server.sh" ||
      { echo "run_all.sh: $server could not be unpacked (POP3LIB_SKIP_SERVERS=$server skips its tests)" >&2; exit 1; }
  done
fi
stage_done install "$t"

skips=$(mktemp "${TMPDIR:-/tmp}/pop3lib-skips.XXXXXX")
trap 'rm -f "$skips"' EXIT
run_suite() {  # label, build dir, extra cmake args...
  local label=$1 dir=$2 t log
  shift 2
  t=$(date +%s)
  cmake -S "$top" -B "$dir" -DPOP3LIB_WERROR=ON -DPOP3LIB_E2E=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  log=$dir/ctest.log
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 300 --no-tests=error) 2>&1 | tee "$log"
  grep -E '\(Skipped\)$' "$log" | sed "s/^/$label: /" >>"$skips" || true
  stage_done "$label" "$t"
}

run_suite tests "$top/build-ci"
if [ "${SKIP_PACKAGE:-0}" != 1 ]; then
  t=$(date +%s)
  as_root sh tests/packaging/check_deb.sh "$top"
  stage_done package "$t"
fi
if [ "${SKIP_FUZZ:-0}" != 1 ] && [ -f fuzz/CMakeLists.txt ]; then
  t=$(date +%s)
  tests/run_fuzz.sh "$top/build-ci-fuzz" "${FUZZ_SECONDS:-60}"
  stage_done fuzz "$t"
fi
if [ "${SKIP_SANITIZE:-0}" != 1 ]; then
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite sanitizers "$top/build-ci-asan" -DPOP3LIB_SANITIZE=ON
fi

echo "== run_all.sh: passed in $(($(date +%s) - started)) s on $jobs cores (${stages[*]/%/;})"
if [ -s "$skips" ]; then
  echo "== run_all.sh: $(wc -l <"$skips") tests SKIPPED:"
  cat "$skips"
fi
