#!/bin/sh
# Compares the library's dynamic symbols with the exported list.
set -eu
lib=$1
expected=$2
actual=$(nm -D --defined-only "$lib" | awk 'NF == 3 && $2 != "A" { print $3 }' | sed 's/@.*//' | sort -u)
if [ "$actual" != "$(sort -u "$expected")" ]; then
  echo "exported symbols differ from $expected:"
  printf '%s\n' "$actual" | diff -u "$expected" - || true
  exit 1
fi
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = "libpop3lib.so.1" ] || { echo "soname is $soname"; exit 1; }
echo "exports and soname match"
