#!/bin/sh
# A C daemon loads the libraries without a C++ runtime: none of them may
# need libstdc++ (or libc++), nor import a symbol of its versions.
#   check_no_cxx_runtime.sh READELF LIB...
set -eu
readelf=$1; shift
status=0
for lib in "$@"; do
  needed=$("$readelf" -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  [ -n "$needed" ] || { echo "$lib: no NEEDED entries read"; exit 1; }
  runtime=$(printf '%s\n' "$needed" | grep -E '^lib(std)?c\+\+' || true)
  if [ -n "$runtime" ]; then
    echo "$lib needs $runtime"; status=1
  fi
  imports=$("$readelf" --dyn-syms -W "$lib" | awk '$7 == "UND" && $8 ~ /@(GLIBCXX|CXXABI)_/ { print $8 }')
  if [ -n "$imports" ]; then
    echo "$lib imports from the C++ runtime:"; printf '  %s\n' $imports; status=1
  fi
done
[ $status -ne 0 ] || echo "none of $# libraries needs the C++ runtime"
exit $status
