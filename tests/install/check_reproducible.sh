#!/bin/sh
# Builds the libraries and the poller twice from one tree, in two build
# directories of different names and depths, installs both for /usr with
# stripping, and compares: the installed binaries must be identical, carry
# no RUNPATH (a system prefix) and hold no build path. Then one of the two
# goes through the install check, as a distribution's build would run it.
#   check_reproducible.sh SOURCE CC CXX
set -eu
source=$(cd "$1" && pwd -P) cc=$2 cxx=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/pop3lib-repro.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

for dir in a deeper/other/b; do
  build=$work/$dir
  { cmake -S "$source" -B "$build" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DPOP3LIB_TESTS=OFF -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" &&
    cmake --build "$build" -j"${JOBS:-4}" --target pop3lib pop3poll &&
    DESTDIR=$work/root-${dir##*/} cmake --install "$build" --strip; } >"$work/log" 2>&1 ||
    { cat "$work/log"; fail "build in $dir"; }
done

files=$(cd "$work/root-a" && find . -type f \( -name '*.so.*' -o -path '*/bin/*' \) | sort)
[ "$(echo "$files" | wc -l)" -ge 5 ] || fail "expected the four libraries and pop3poll, found: $files"
for f in $files; do
  cmp -s "$work/root-a/$f" "$work/root-b/$f" || fail "${f#./} differs between the two builds"
  ! readelf -d "$work/root-a/$f" | grep -q -E '\((RUNPATH|RPATH)\)' || fail "${f#./} has a RUNPATH"
  for tree in "$source" "$work"; do
    ! grep -F -a -q "$tree" "$work/root-a/$f" || fail "${f#./} holds the path $tree"
  done
done
echo "$(echo "$files" | wc -l) binaries identical from two build directories"
sh "$source/tests/install/check_install.sh" "$work/a" "$source" "$cc" || fail "install check of a /usr build"
