#!/usr/bin/env bash
# Stripped sizes of the four libraries and of the whole set a device loads
# for them (every NEEDED library, followed through the sysroot), for the
# armhf build types given. Uses the sysroot tests/armhf/run.sh made.
# Usage: bench/armhf_sizes.sh [BUILD_DIR] [BUILD_TYPE...]
#        (defaults: build-armhf, RelWithDebInfo MinSizeRel)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
dir=${1:-$top/build-armhf}
shift || true
types=${*:-RelWithDebInfo MinSizeRel}
sysroot=$dir/sysroot
triple=arm-linux-gnueabihf
[ -f "$sysroot/.stamp" ] || { echo "no sysroot in $sysroot: run tests/armhf/run.sh first"; exit 1; }
ours="src/libpop3lib.so.1 platform/tyvcsock/libtyvcsock.so.2 platform/maillib/libmaillib.so.2
  platform/kivlib/libkivlib.so.0"

stripped_size() {  # file
  local tmp
  tmp=$(mktemp)
  $triple-strip -o "$tmp" "$1"
  stat -c %s "$tmp"
  rm -f "$tmp"
}

# The sysroot's file for a soname.
find_lib() {
  local d
  for d in lib/$triple usr/lib/$triple lib usr/lib; do
    [ -e "$sysroot/$d/$1" ] && { realpath "$sysroot/$d/$1"; return; }
  done
  echo "$1 not in the sysroot" >&2
  exit 1
}

for type in $types; do
  b=$dir/sizes-$type
  cmake -S "$top" -B "$b" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/armhf.cmake" -DPOP3LIB_ARMHF_SYSROOT="$sysroot" \
    -DCMAKE_BUILD_TYPE="$type" -DPOP3LIB_TESTS=OFF >/dev/null
  cmake --build "$b" -j"$(nproc)" --target pop3lib >/dev/null
  echo "armhf $type, stripped bytes:"
  own=0
  declare -A seen=()
  queue=()
  for f in $ours; do
    n=$(stripped_size "$b/$f")
    own=$((own + n))
    printf '  %-28s %8d\n' "${f##*/}" "$n"
    seen[${f##*/}]=1
    queue+=("$b/$f")
  done
  # Everything else the dynamic loader maps for them, the loader included.
  others=0
  others_list=()
  while [ ${#queue[@]} -gt 0 ]; do
    f=${queue[0]}
    queue=("${queue[@]:1}")
    for need in $($triple-readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p') ld-linux-armhf.so.3; do
      [ -n "${seen[$need]:-}" ] && continue
      seen[$need]=1
      lib=$(find_lib "$need")
      n=$(stripped_size "$lib")
      others=$((others + n))
      others_list+=("$need:$n")
      queue+=("$lib")
    done
  done
  printf '  %-28s %8d\n' "the four" "$own"
  for e in "${others_list[@]}"; do printf '  %-28s %8d\n' "${e%%:*}" "${e##*:}"; done
  printf '  %-28s %8d\n' "whole set" "$((own + others))"
  unset seen
done
