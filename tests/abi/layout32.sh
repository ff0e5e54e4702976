#!/bin/sh
# The header's layout on the 32-bit device, where the compiler can target it.
#   layout32.sh CC INCLUDE_DIR layout32.c
set -eu
cc=$1 include=$2 source=$3
if ! printf '#include <stdint.h>\n' | "$cc" -m32 -fsyntax-only -x c - 2>/dev/null; then
  echo "$cc -m32 does not work here (gcc-multilib missing?): skipped"
  exit 77
fi
# A daemon built with or without large-file offsets sees the same layout.
for lfs in -D_FILE_OFFSET_BITS=32 -D_FILE_OFFSET_BITS=64; do
  "$cc" -m32 $lfs -std=c11 -pedantic -Werror -Wall -Wextra -fsyntax-only -I"$include" "$source"
done
