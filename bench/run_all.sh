#!/bin/sh
# Builds the benchmarks, starts the loopback servers, runs every measurement
# once and prints the results table (also written to OUT/results.md).
#
#   bench/run_all.sh [BUILD_DIR [OUT_DIR]]
#
# Needs root (Dovecot and popa3d set up their own users), the packages of
# `tools/packages.sh bench` (BENCH_INSTALL=1 installs them), and nothing else listening on 127.0.0.1:11110/11995,
# 11130 to 11133 (the delay proxies), 127.0.0.77:110 (the peers' STLS delay
# line) or 127.0.0.78:110 (popa3d). No test uses these. Everything it starts
# is stopped on exit.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
build=${1:-$repo/build-bench}
out=${2:-/tmp/pop3bench-results}
servers=$out/servers
mkdir -p "$out"
out=$(cd "$out" && pwd)

if [ "${BENCH_INSTALL:-0}" = 1 ]; then "$repo/tools/packages.sh" --install bench; fi
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPOP3LIB_BENCH=ON >"$out/cmake.log"
cmake --build "$build" --target bench_poll bench_engine engine_count pop3poll \
  delay_proxy pipelined_client tls_resume -j6 >"$out/build.log"

# BENCH_POPA3D=no: no popa3d.
if [ "${BENCH_POPA3D:-yes}" != no ]; then
  "$repo/tests/support/servers/install_popa3d.sh" >/dev/null 2>&1 || echo "popa3d not available: its row stays empty" >&2
fi
trap '"$here/servers.sh" stop "$servers"' EXIT
trap 'exit 1' INT TERM  # the EXIT trap stops the servers
"$here/servers.sh" start "$servers"
set -a
. "$servers/bench.env"
set +a

reps="--benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_out_format=json"
echo "== polls against the servers" >&2
"$build/bench/bench_poll" $reps --benchmark_out="$out/poll.json" >&2
echo "== the same polls with the fast conversation" >&2
BENCH_FAST_POLL=1 "$build/bench/bench_poll" $reps --benchmark_filter='PlainPair|LibraryTls|ConcurrentPair' \
  --benchmark_out="$out/poll_fast.json" >&2
echo "== scripted engine runs" >&2
"$build/bench/bench_engine" $reps --benchmark_out="$out/engine.json" >&2

echo "== Python poplib over TLS" >&2
python3 "$here/poplib_poll.py" "$BENCH_HOST" "$BENCH_TLS_PORT" "$BENCH_USER" \
  "$BENCH_PASSWORD_FILE" "$BENCH_CA_FILE" 5 1 >"$out/poplib.json"
cat "$out/poplib.json" >&2

echo "== instruction counts (callgrind)" >&2
count() {  # mode runs extra_lines -> instructions of the whole process
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$build/bench/engine_count" "$@" 2>&1 \
    >/dev/null | sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
per_run() {  # the start-up cancels out between 1 and 101 runs
  a=$(count "$1" 1 "$2")
  b=$(count "$1" 101 "$2")
  echo $(((b - a) / 100))
}
# A listing's cost per mail on the real socket layer: pop3poll polling the
# 10,000-mail account against the 20-mail one (16 headers fetched from each),
# so start-up, the 16 headers and the output cancel out.
listing() {  # user -> instructions of the whole pop3poll process
  rm -f "$out/listing-store.xml"
  valgrind --tool=callgrind --callgrind-out-file="$out/callgrind-$1.out" \
    "$build/tools/pop3poll/pop3poll" --json --no-ssl --store "$out/listing-store.xml" \
    --password-file "$BENCH_PASSWORD_FILE" "pop3://$1@$BENCH_HOST:$BENCH_PLAIN_PORT" 2>&1 \
    >/dev/null | sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
cat >"$out/callgrind.json" <<JSON
{"run_ir": $(per_run run 0), "layer_ir": $(per_run layer 0),
 "run64_ir": $(per_run run 64), "layer64_ir": $(per_run layer 64),
 "list20_ir": $(listing "$BENCH_USER"), "list10000_ir": $(listing "$BENCH_BIG_USER")}
JSON
cat "$out/callgrind.json" >&2

echo "== pop3poll and curl as processes (hyperfine)" >&2
url=pop3://$BENCH_HOST:$BENCH_PLAIN_PORT/
printf 'machine %s login %s password %s\n' "$BENCH_HOST" "$BENCH_USER" "$BENCH_PASSWORD" >"$out/netrc"
chmod 600 "$out/netrc"
# One invocation, one connection (curl keeps it for every URL after --next):
# LIST, UIDL and TOP n 0 of the newest 16 of the 20 mails.
curl_cmd="curl -s --netrc-file $out/netrc $url --next -s --netrc-file $out/netrc -X UIDL $url"
for n in $(seq 5 20); do
  curl_cmd="$curl_cmd --next -s --netrc-file $out/netrc -X 'TOP $n 0' $url"
done
poll_cmd="$build/tools/pop3poll/pop3poll --json --no-ssl --store $out/store.xml \
--password-file $BENCH_PASSWORD_FILE pop3://$BENCH_USER@$BENCH_HOST:$BENCH_PLAIN_PORT"
hyperfine -N --style basic --warmup 5 --min-runs 100 --prepare "rm -f $out/store.xml" \
  --export-json "$out/hyperfine.json" -n pop3poll "$poll_cmd" -n curl "$curl_cmd" >&2

echo "== over a slow link (delay proxy, 20 and 50 ms)" >&2
"$here/rtt.sh" "$build" "$out" >/dev/null
echo "== TLS session resumption (callgrind)" >&2
"$here/tls_resume.sh" "$build" "$out" >/dev/null
# Each of Dovecot's pre-forked login processes has ticket keys of its own, so
# most offers would land where they cannot resume: from here on one serves.
DOVECOT_LOGIN_PROCESSES=1 "$here/servers.sh" start "$servers" >/dev/null
"$here/tls_resume_poll.sh" "$build" "$out" >/dev/null
TLS_POLL_TRUST=system "$here/tls_resume_poll.sh" "$build" "$out" >/dev/null
TLS_POLL_MODE=watch "$here/tls_resume_poll.sh" "$build" "$out" >/dev/null
echo "== the peers through the delay line" >&2
"$here/peers.sh" "$build" "$out" >/dev/null

{ python3 "$here/report.py" "$out"; echo; cat "$out/rtt.md"; echo; cat "$out/tls_resume.md"; echo; cat "$out/tls_resume_poll.md"; echo;
  cat "$out/tls_resume_poll_system.md"; echo; cat "$out/tls_resume_watch.md"; echo; cat "$out/peers.md"; } | tee "$out/results.md"
