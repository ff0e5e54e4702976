#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a bounded time on its
# committed corpus. New inputs go to a scratch directory, not into the tree.
# A finding is printed with its input; it fails the run only with
# FUZZ_GATE=1. The committed corpora gate every build as replay tests, while
# a new finding is a search result, so the CI run reports it instead of
# failing on whatever the fuzzer happened to reach this time.
# Usage: [FUZZ_GATE=1] tests/run_fuzz.sh BUILD_DIR SECONDS
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
dir=${1:-$top/build-fuzz}
seconds=${2:-60}
CC=clang-14 CXX=clang++-14 cmake -S "$top" -B "$dir" -DPOP3LIB_FUZZ=ON -DPOP3LIB_TESTS=OFF \
  -DPOP3LIB_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j"$(nproc)"
status=0
for bin in "$dir"/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=${bin##*/fuzz_}
  scratch=$(mktemp -d)
  echo "fuzzing $name for ${seconds}s"
  if ! (cd "$scratch" && "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 "$scratch" "$top/fuzz/corpus/$name" >"$scratch/log" 2>&1); then
    echo "FUZZ FINDING in $name:"; tail -n 60 "$scratch/log"
    for f in "$scratch"/crash-* "$scratch"/leak-* "$scratch"/timeout-*; do
      [ -f "$f" ] && { echo "input ${f##*/} (base64):"; base64 -w0 "$f"; echo; }
    done
    [ "${FUZZ_GATE:-0}" = 1 ] && status=1
  else
    grep -E 'stat::number_of_executed_units|cov:' "$scratch/log" | tail -n 2
  fi
  rm -rf "$scratch"
done
exit $status
