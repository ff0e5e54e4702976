#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a bounded time on its
# committed corpus. New inputs go to a scratch directory, not into the tree.
# The run fails when a target is missing, does not start or runs no input,
# and when the fuzzer finds a crash, leak, timeout or out-of-memory input.
# Each finding is kept in BUILD_DIR/findings/<target>/ (and printed in
# base64, for a log that outlives the machine); the replay binary or the
# target itself replays it, and with its fix it joins fuzz/corpus/<target>/.
# Usage: tests/run_fuzz.sh BUILD_DIR SECONDS
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
dir=${1:-$top/build-fuzz}
seconds=${2:-60}
CC=clang-14 CXX=clang++-14 cmake -S "$top" -B "$dir" -DPOP3LIB_FUZZ=ON -DPOP3LIB_TESTS=OFF \
  -DPOP3LIB_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j"$(nproc)"
status=0
# The targets run side by side, as many at a time as there are cores, so
# the run takes SECONDS per round of cores, not per target.
parallel=$(nproc)
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
fuzz_one() {  # name, binary; prints its report, exits 1 on a failure
  local name=$1 bin=$2 scratch rc=0 units f
  local -a findings=()
  fail() { echo "FUZZ FAILURE: $*"; status=1; }
  status=0
  scratch=$(mktemp -d)
  echo "fuzzing $name for ${seconds}s"
  (cd "$scratch" && "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
     -print_final_stats=1 "$scratch" "$top/fuzz/corpus/$name" >"$scratch/log" 2>&1) || rc=$?
  # libFuzzer prints its final stats only after a run that got going.
  units=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$scratch/log" | tail -n 1)
  for f in "$scratch"/crash-* "$scratch"/leak-* "$scratch"/timeout-* "$scratch"/oom-*; do
    [ -f "$f" ] && findings+=("$f")
  done
  if [ ${#findings[@]} -gt 0 ]; then
    fail "$name found ${#findings[@]} input(s) that break it:"
    tail -n 60 "$scratch/log"
    mkdir -p "$dir/findings/$name"
    for f in "${findings[@]}"; do
      cp "$f" "$dir/findings/$name/"
      echo "kept $dir/findings/$name/${f##*/} (base64):"
      base64 -w0 "$f"
      echo
    done
    echo "replay: $bin $dir/findings/$name/<file>"
  elif [ "$rc" -ne 0 ]; then
    fail "$name exited with status $rc:"
    tail -n 60 "$scratch/log"
  elif [ -z "$units" ] || [ "$units" -eq 0 ]; then
    fail "$name ran no input:"
    tail -n 60 "$scratch/log"
  else
    grep -E 'stat::number_of_executed_units|cov:' "$scratch/log" | tail -n 2
  fi
  rm -rf "$scratch"
  return $status
}
names=()
for src in "$top"/fuzz/fuzz_*.cpp; do
  name=${src##*/fuzz_}
  name=${name%.cpp}
  bin=$dir/fuzz/fuzz_$name
  if [ ! -x "$bin" ]; then
    echo "FUZZ FAILURE: $name: no binary $bin"
    status=1
    continue
  fi
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  names+=("$name")
  (fuzz_one "$name" "$bin" >"$reports/$name" 2>&1; echo $? >"$reports/$name.status") &
done
wait
for name in "${names[@]}"; do
  cat "$reports/$name"
  [ "$(cat "$reports/$name.status" 2>/dev/null)" = 0 ] || status=1
done
exit $status
