#!/bin/sh
# No binary's RUNPATH has an empty entry: the loader takes one for the
# current directory, and would load a library planted there.
#   check_runpath.sh BINARY...
set -eu
for f in "$@"; do
  runpath=$(readelf -d "$f" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
  [ -n "$runpath" ] || continue
  case ":$runpath:" in
    *::*) echo "FAIL: $f has an empty RUNPATH entry: [$runpath]"; exit 1 ;;
  esac
done
echo "$# binaries, no empty RUNPATH entry"
