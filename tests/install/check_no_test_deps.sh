#!/bin/sh
# A package built without its test dependencies (Debian's nocheck profile,
# where debhelper does not pass BUILD_TESTING) configures and builds the
# libraries and the poller, with the tests left out and a warning saying why.
#   check_no_test_deps.sh SOURCE CC CXX
set -eu
source=$(cd "$1" && pwd -P) cc=$2 cxx=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/pop3lib-notest.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# CMAKE_DISABLE_FIND_PACKAGE_GTest stands for a machine without GoogleTest.
cmake -S "$source" -B "$work/build" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >"$work/log" 2>&1 ||
  { cat "$work/log"; fail "configure without GoogleTest"; }
grep -q 'Tests left out: they need GoogleTest' "$work/log" || { cat "$work/log"; fail "no warning that the tests are left out"; }
[ ! -f "$work/build/CTestTestfile.cmake" ] || fail "tests configured without GoogleTest"
cmake --build "$work/build" -j"${JOBS:-4}" --target pop3lib pop3poll >"$work/log" 2>&1 ||
  { cat "$work/log"; fail "build without GoogleTest"; }
echo "configured and built without GoogleTest; tests left out"
