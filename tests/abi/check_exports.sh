#!/bin/sh
# Compares a library's dynamic symbols with what it is meant to export, and
# checks its soname and that every export carries the library's version node.
#   check_exports.sh LIB SONAME VERSION LIST        names one per line in LIST
#   check_exports.sh LIB SONAME VERSION HEADER API [TESTING_HEADER]
#                                                   names HEADER marks with API;
#   the test hooks TESTING_HEADER declares, under VERSION_TESTING only
set -eu
lib=$1 soname=$2 version=$3 source=$4
here=$(dirname "$0")
all=$(nm -D --defined-only "$lib" | awk 'NF == 3 && $2 != "A" { print $3 }')
if [ $# -ge 6 ]; then
  hooks=$(perl "$here/header_exports.pl" "$6" "$5" | sort -u)
  [ -n "$hooks" ] || { echo "no $5 declarations in $6"; exit 1; }
  found_hooks=$(printf '%s\n' "$all" | grep "@@\{0,1\}${version}_TESTING\$" | sed 's/@.*//' | sort -u || true)
  [ "$found_hooks" = "$hooks" ] ||
    { echo "under ${version}_TESTING: '$found_hooks', meant: '$hooks'"; exit 1; }
  all=$(printf '%s\n' "$all" | grep -v "@@\{0,1\}${version}_TESTING\$" || true)
fi
if [ $# -ge 5 ]; then
  expected=$(perl "$here/header_exports.pl" "$source" "$5" | sort -u)
  [ -n "$expected" ] || { echo "no $5 declarations in $source"; exit 1; }
else
  expected=$(sort -u "$source")
fi
symbols=$all
actual=$(printf '%s\n' "$symbols" | sed 's/@.*//' | sort -u)
if [ "$actual" != "$expected" ]; then
  echo "exported symbols of $lib differ from $source (- meant, + exported):"
  list=$(mktemp)
  printf '%s\n' "$expected" >"$list"
  printf '%s\n' "$actual" | diff -u "$list" - || true
  rm -f "$list"
  exit 1
fi
unversioned=$(printf '%s\n' "$symbols" | grep -v "@@\{0,1\}$version\$" || true)
[ -z "$unversioned" ] || { echo "not in version $version:"; printf '%s\n' "$unversioned"; exit 1; }
found=$(objdump -p "$lib" | awk '$1 == "SONAME" { print $2 }')
[ "$found" = "$soname" ] || { echo "soname is $found, not $soname"; exit 1; }
echo "exports, version $version and soname $soname match"
