#!/bin/sh
# Polls over a slow link: every client goes through bench/delay_proxy at 20
# and 50 ms round trip, plain and TLS, against the pre-forked Dovecot's
# 20-mail account (16 headers fetched). The proxy gives each connection's
# client turns and its time from the accept to the client's close; both go
# to OUT/rtt.tsv, the summary table to OUT/rtt.md.
#
#   bench/rtt.sh [BUILD_DIR [OUT_DIR]]
#
# Run by run_all.sh with its servers; alone it starts Dovecot itself (no
# popa3d) and stops it on exit. RTT_REPS (default 3) runs per case, after one
# unrecorded warm-up per client; RTT_LIST (default "20 50") the round trips.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
build=${1:-$repo/build-bench}
out=${2:-/tmp/pop3bench-results}
mkdir -p "$out"
out=$(cd "$out" && pwd)
reps=${RTT_REPS:-3}
rtts=${RTT_LIST:-20 50}
plain_proxy=11130
tls_proxy=11131

proxy_pids=
cleanup() {
  for p in $proxy_pids; do kill "$p" 2>/dev/null || true; done
  [ -z "${own_servers:-}" ] || "$here/servers.sh" stop "$own_servers"
}
trap cleanup EXIT
trap 'exit 1' INT TERM  # the EXIT trap cleans up

if [ -z "${BENCH_HOST:-}" ]; then
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPOP3LIB_BENCH=ON >"$out/cmake.log"
  cmake --build "$build" --target delay_proxy pipelined_client pop3poll -j6 >"$out/build.log"
  own_servers=$out/servers
  BENCH_POPA3D=no "$here/servers.sh" start "$own_servers"
  set -a
  . "$own_servers/bench.env"
  set +a
fi

pop3poll=$build/tools/pop3poll/pop3poll
client=$build/bench/pipelined_client
modes=off
if "$pop3poll" --help 2>&1 | grep -q -- --no-fast-poll; then
  modes="off on"
else
  echo "rtt.sh: pop3poll has no --no-fast-poll: the fast conversation is not built" >&2
fi

printf 'machine %s login %s password %s\n' "$BENCH_HOST" "$BENCH_USER" "$BENCH_PASSWORD" >"$out/netrc"
chmod 600 "$out/netrc"
tsv=$out/rtt.tsv
rm -f "$out/rtt-pop3poll.json" "$out/rtt-errors.log"
printf 'rtt\ttransport\tclient\tcase\trep\tturns\tms\n' >"$tsv"
log=

conns() { grep -c '^conn ' "$log" 2>/dev/null || true; }

# Waits until the proxy logged n connections in all (at most 20 s).
wait_conns() {
  i=0
  while [ "$(conns)" -lt "$1" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i + 1)); done
  [ "$(conns)" -ge "$1" ] || { echo "rtt.sh: the proxy saw no end of connection $1" >&2; return 1; }
}

# record RTT TRANSPORT CLIENT CASE REP N: the proxy's line for connection N
record() {
  grep '^conn ' "$log" | sed -n "${6}p" |
    awk -v p="$1	$2	$3	$4	$5" '{ print p "\t" $4 "\t" $6 }' >>"$tsv"
}

# run_one RTT TRANSPORT CLIENT CASE REP COMMAND...: one connection
run_one() {
  o_rtt=$1 o_tr=$2 o_client=$3 o_case=$4 o_rep=$5
  shift 5
  o_before=$(conns)
  "$@" >/dev/null 2>>"$out/rtt-errors.log" || echo "rtt.sh: $o_client $o_case ($o_tr) failed" >&2
  wait_conns $((o_before + 1)) || return 0
  [ "$o_rep" = warm ] || record "$o_rtt" "$o_tr" "$o_client" "$o_case" "$o_rep" $((o_before + 1))
}

curl_cmd() {  # transport port: LIST, UIDL and TOP n 0 of the newest 16, one connection
  if [ "$1" = tls ]; then c_url=pop3s://$BENCH_HOST:$2/; c_tls="--cacert $BENCH_CA_FILE"; else c_url=pop3://$BENCH_HOST:$2/; c_tls=; fi
  set -- curl -s $c_tls --netrc-file "$out/netrc" "$c_url" --next -s $c_tls --netrc-file "$out/netrc" -X UIDL "$c_url"
  for n in $(seq 5 20); do set -- "$@" --next -s $c_tls --netrc-file "$out/netrc" -X "TOP $n 0" "$c_url"; done
  "$@"
}

new_mail=$BENCH_MAILDIR/new/1900000000.M1P1.rttnew
drop_new_mail() {
  python3 "$here/make_mail.py" header 40 >"$BENCH_MAILDIR/tmp/rttnew"
  chown nobody:nogroup "$BENCH_MAILDIR/tmp/rttnew"
  mv "$BENCH_MAILDIR/tmp/rttnew" "$new_mail"
}
remove_new_mail() { rm -f "$BENCH_MAILDIR"/new/*rttnew* "$BENCH_MAILDIR"/cur/*rttnew*; }

# pop3poll polls three times in one process: first poll, again with nothing
# changed, again after one new mail came (dropped once the second poll ended).
run_pop3poll() {
  p_rtt=$1 p_tr=$2 p_mode=$3 p_port=$4 p_rep=$5
  if [ "$p_tr" = tls ]; then p_tls="--ca-file $BENCH_CA_FILE"; else p_tls=--no-ssl; fi
  p_fast=
  [ "$p_mode" = on ] || [ "$modes" = off ] || p_fast=--no-fast-poll
  rm -f "$out/rtt-store.xml" "$out/rtt-store.xml.seen"  # a first poll knows nothing
  remove_new_mail
  p_before=$(conns)
  "$pop3poll" --json $p_tls $p_fast --store "$out/rtt-store.xml" --password-file "$BENCH_PASSWORD_FILE" \
    --watch 1 --count 3 "pop3://$BENCH_USER@$BENCH_HOST:$p_port" >>"$out/rtt-pop3poll.json" \
    2>>"$out/rtt-errors.log" &
  p_poller=$!
  if wait_conns $((p_before + 2)); then drop_new_mail; fi
  wait "$p_poller" || echo "rtt.sh: pop3poll ($p_tr, fast $p_mode) failed" >&2
  wait_conns $((p_before + 3)) || true
  remove_new_mail
  p_i=1
  for p_case in first unchanged new_mail; do
    record "$p_rtt" "$p_tr" "library fast $p_mode" "$p_case" "$p_rep" $((p_before + p_i))
    p_i=$((p_i + 1))
  done
}

for r in $rtts; do
  log=$out/proxy-$r.log
  rm -f "$log"
  "$build/bench/delay_proxy" $plain_proxy "$BENCH_PLAIN_PORT" "$r" "$log" 1800 &
  proxy_pids="$proxy_pids $!"
  "$build/bench/delay_proxy" $tls_proxy "$BENCH_TLS_PORT" "$r" "$log" 1800 &
  proxy_pids="$proxy_pids $!"
  i=0
  while [ "$(grep -c '^listening' "$log" 2>/dev/null || true)" -lt 2 ] && [ $i -lt 100 ]; do
    sleep 0.05
    i=$((i + 1))
  done
  for tr in plain tls; do
    if [ "$tr" = tls ]; then port=$tls_proxy; tls="--tls $BENCH_CA_FILE"; cafile=$BENCH_CA_FILE; else port=$plain_proxy; tls=; cafile=; fi
    echo "== $r ms, $tr" >&2
    for rep in warm $(seq 1 "$reps"); do
      run_one "$r" "$tr" pipelined first "$rep" $client $tls "$BENCH_HOST" $port "$BENCH_USER" "$BENCH_PASSWORD_FILE"
      run_one "$r" "$tr" pipelined unchanged "$rep" $client $tls --no-capa --tops 0 "$BENCH_HOST" $port "$BENCH_USER" "$BENCH_PASSWORD_FILE"
      run_one "$r" "$tr" pipelined new_mail "$rep" $client $tls --no-capa --tops 1 "$BENCH_HOST" $port "$BENCH_USER" "$BENCH_PASSWORD_FILE"
      run_one "$r" "$tr" blocking first "$rep" $client $tls --serial --no-capa "$BENCH_HOST" $port "$BENCH_USER" "$BENCH_PASSWORD_FILE"
      run_one "$r" "$tr" curl first "$rep" curl_cmd "$tr" $port
      run_one "$r" "$tr" poplib first "$rep" python3 "$here/poplib_poll.py" --once "$BENCH_HOST" $port "$BENCH_USER" "$BENCH_PASSWORD_FILE" $cafile
    done
    for mode in $modes; do
      for rep in $(seq 1 "$reps"); do run_pop3poll "$r" "$tr" "$mode" $port "$rep"; done
    done
  done
  for p in $proxy_pids; do kill "$p" 2>/dev/null || true; done
  proxy_pids=
done
[ "$modes" != off ] || printf 'library fast on: not built\n' >"$out/rtt-notes.txt"
python3 "$here/rtt_report.py" "$tsv" | tee "$out/rtt.md"
