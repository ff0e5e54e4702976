#!/bin/sh
# The peer table: pop3poll, the pipelined yardstick, mpop, fetchmail, curl
# and Python's poplib against the same Dovecot through the delay line, plain,
# implicit TLS and STLS, each doing a first poll, one with nothing changed
# and one after a new mail; once with a new process per poll and once in one
# process where the client can (pop3poll --watch, fetchmail's daemon mode,
# poplib in one interpreter). Rounds alternate the clients, so drift of the
# machine spreads over all of them. Raw lines go to OUT/peers.tsv (a failed
# poll is a line with ok 0, never left out; the warm-up round's lines have
# rep "warm": their times are not in the table, their failures are), the
# table to OUT/peers.md.
#
#   bench/peers.sh [BUILD_DIR [OUT_DIR]]
#
# Run by run_all.sh with its servers; alone it starts Dovecot itself and
# stops it on exit. PEER_REPS (default 3) rounds per case after one
# unrecorded warm-up round; PEER_RTTS (default "20 50") the round trips;
# PEER_CLIENTS the clients.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
build=${1:-$repo/build-bench}
out=${2:-/tmp/pop3bench-results}
mkdir -p "$out"
out=$(cd "$out" && pwd)
reps=${PEER_REPS:-3}
rtts=${PEER_RTTS:-20 50}
clients=${PEER_CLIENTS:-pop3poll pipelined mpop fetchmail curl poplib}
plain_proxy=11132
tls_proxy=11133
# pop3poll upgrades a plain connection with STLS on port 110 only (another
# port given in a pop3:// URL is taken as TLS); the certificate that
# servers.sh makes names this address. Every client's STLS goes through it.
stls_addr=127.0.0.77

proxy_pids=
loop_pid=
cleanup() {
  [ -z "$loop_pid" ] || kill "$loop_pid" 2>/dev/null || true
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
pipelined=$build/bench/pipelined_client
state=$out/peer-state
tsv=$out/peers.tsv
errors=$out/peers-errors.log
rm -rf "$state"
mkdir -p "$state"
: >"$errors"
printf 'rtt\ttransport\tclient\tmode\tcase\trep\tturns\tms\tok\tconns\twall\n' >"$tsv"
for h in "$BENCH_HOST" $stls_addr; do
  printf 'machine %s login %s password %s\n' "$h" "$BENCH_USER" "$BENCH_PASSWORD"
done >"$state/netrc"
chmod 600 "$state/netrc"
log=

conns() { grep -c '^conn ' "$log" 2>/dev/null || true; }
# Waits until the proxy logged n connections in all (at most 20 s).
wait_conns() {
  i=0
  while [ "$(conns)" -lt "$1" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i + 1)); done
  [ "$(conns)" -ge "$1" ]
}

new_mail=$BENCH_MAILDIR/new/1900000000.M1P1.peernew
drop_new_mail() {
  python3 "$here/make_mail.py" header 40 >"$BENCH_MAILDIR/tmp/peernew"
  chown nobody:nogroup "$BENCH_MAILDIR/tmp/peernew"
  mv "$BENCH_MAILDIR/tmp/peernew" "$new_mail"
}
remove_new_mail() { rm -f "$BENCH_MAILDIR"/new/*peernew* "$BENCH_MAILDIR"/cur/*peernew*; }

# record CLIENT MODE CASE REP FROM TO OK [WALL]: the proxy's lines for
# connections FROM..TO, one poll's, turns and times added up; a poll that
# made no connection is recorded as failed with no time. WALL: the process's
# own time, start to exit, in ms ("-" in one process).
record() {
  if [ "$6" -ge "$5" ] && [ "$(conns)" -ge "$6" ]; then
    grep '^conn ' "$log" | sed -n "${5},${6}p" |
      awk -v p="$rtt	$tr	$1	$2	$3	$4" -v ok="$7" -v wall="${8:--}" '{ t += $4; ms += $6; n++ }
        END { print p "\t" t "\t" ms "\t" ok "\t" n "\t" wall }' >>"$tsv"
  else
    printf '%s\t%s\t%s\t%s\t%s\t%s\t-\t-\t0\t0\t-\n' "$rtt" "$tr" "$1" "$2" "$3" "$4" >>"$tsv"
  fi
}

port_of() {
  case $tr in
    tls) echo $tls_proxy ;;
    stls) echo 110 ;;
    *) echo $plain_proxy ;;
  esac
}
host_of() { if [ "$tr" = stls ]; then echo $stls_addr; else echo "$BENCH_HOST"; fi; }

mpop_rc() {  # the account's configuration for this transport
  f=$state/mpoprc
  {
    printf 'defaults\naccount bench\nhost %s\nport %s\nuser %s\n' "$(host_of)" "$(port_of)" "$BENCH_USER"
    [ "$tr" != plain ] || printf 'auth user\n'
    printf 'passwordeval cat %s\nkeep on\nonly_new on\nuidls_file %s/mpop.uidls\n' "$BENCH_PASSWORD_FILE" "$state"
    printf 'delivery maildir %s/mpop-maildir\n' "$state"
    case $tr in
      plain) printf 'tls off\n' ;;
      tls) printf 'tls on\ntls_starttls off\ntls_trust_file %s\n' "$BENCH_CA_FILE" ;;
      stls) printf 'tls on\ntls_starttls on\ntls_trust_file %s\n' "$BENCH_CA_FILE" ;;
    esac
  } >"$f"
  chmod 600 "$f"
  mkdir -p "$state/mpop-maildir/new" "$state/mpop-maildir/cur" "$state/mpop-maildir/tmp"
  echo "$f"
}

fetchmail_rc() {
  f=$state/fetchmailrc
  {
    printf 'set no syslog\nset logfile %s/fetchmail.log\n' "$state"
    printf 'poll %s protocol pop3 port %s uidl\n' "$(host_of)" "$(port_of)"
    printf '  user "%s" password "%s" keep mda "cat >/dev/null"\n' "$BENCH_USER" "$BENCH_PASSWORD"
    case $tr in
      plain) printf '  sslproto ""\n' ;;
      # it matches the certificate's common name only, not its IP addresses
      tls) printf '  ssl sslcertck sslcertfile "%s" sslcommonname localhost\n' "$BENCH_CA_FILE" ;;
      stls) printf '  sslproto "tls1.2+" sslcertck sslcertfile "%s" sslcommonname localhost\n' "$BENCH_CA_FILE" ;;
    esac
  } >"$f"
  chmod 600 "$f"
  echo "$f"
}

fetchmail_run() {
  f_rc=$1
  shift
  HOME=$state/fmhome FETCHMAILHOME=$state/fmhome fetchmail -f "$f_rc" --idfile "$state/fetchmail.ids" "$@"
}

# One poll of CLIENT in a new process; its exit status is the poll's.
poll_once() {
  port=$(port_of)
  host=$(host_of)
  case $1 in
    pop3poll)
      case $tr in
        plain) set -- --no-ssl "pop3://$BENCH_USER@$host:$port" ;;
        tls) set -- --ca-file "$BENCH_CA_FILE" "pop3s://$BENCH_USER@$host:$port" ;;
        stls) set -- --ca-file "$BENCH_CA_FILE" --tls required "pop3://$BENCH_USER@$host" ;;
      esac
      "$pop3poll" --json --store "$state/pop3poll.xml" --password-file "$BENCH_PASSWORD_FILE" "$@" ;;
    pipelined)
      [ "$tr" != stls ] || return 2
      p_tls=
      [ "$tr" = plain ] || p_tls="--tls $BENCH_CA_FILE"
      case $case in
        first) p_opt= ;;
        unchanged) p_opt="--no-capa --tops 0" ;;
        new_mail) p_opt="--no-capa --tops 1" ;;
      esac
      $pipelined $p_tls $p_opt "$host" "$port" "$BENCH_USER" "$BENCH_PASSWORD_FILE" ;;
    mpop) mpop -C "$(mpop_rc)" -q bench ;;
    fetchmail)  # 1: no mail to fetch, which an unchanged poll is
      f_status=0
      fetchmail_run "$(fetchmail_rc)" -N -s || f_status=$?
      [ "$f_status" -le 1 ] ;;
    curl)
      c_tls=
      case $tr in
        plain) c_url=pop3://$host:$port/ ;;
        tls) c_url=pop3s://$host:$port/; c_tls="--cacert $BENCH_CA_FILE" ;;
        stls) c_url=pop3://$host:$port/; c_tls="--ssl-reqd --cacert $BENCH_CA_FILE" ;;
      esac
      set -- curl -sS $c_tls --netrc-file "$state/netrc" "$c_url" --next -sS $c_tls --netrc-file "$state/netrc" -X UIDL "$c_url"
      for n in $(seq 5 20); do set -- "$@" --next -sS $c_tls --netrc-file "$state/netrc" -X "TOP $n 0" "$c_url"; done
      "$@" ;;
    poplib)
      set -- "$host" "$port" "$BENCH_USER" "$BENCH_PASSWORD_FILE"
      case $tr in
        plain) python3 "$here/poplib_poll.py" --once "$@" ;;
        tls) python3 "$here/poplib_poll.py" --once "$@" "$BENCH_CA_FILE" ;;
        stls) python3 "$here/poplib_poll.py" --once --stls "$@" "$BENCH_CA_FILE" ;;
      esac ;;
  esac
}

# Three polls of CLIENT in one process, in the background; non-zero when the
# client has no such mode.
poll_loop() {
  port=$(port_of)
  host=$(host_of)
  case $1 in
    pop3poll)
      case $tr in
        plain) set -- --no-ssl "pop3://$BENCH_USER@$host:$port" ;;
        tls) set -- --ca-file "$BENCH_CA_FILE" "pop3s://$BENCH_USER@$host:$port" ;;
        stls) set -- --ca-file "$BENCH_CA_FILE" --tls required "pop3://$BENCH_USER@$host" ;;
      esac
      "$pop3poll" --json --store "$state/pop3poll.xml" --password-file "$BENCH_PASSWORD_FILE" \
        --watch 1 --count 3 "$@" >/dev/null 2>>"$errors" &
      loop_pid=$! ;;
    fetchmail)
      rc=$(fetchmail_rc)
      HOME=$state/fmhome FETCHMAILHOME=$state/fmhome fetchmail -f "$rc" --idfile "$state/fetchmail.ids" \
        -N -d 1 >/dev/null 2>>"$errors" &
      loop_pid=$! ;;
    poplib)
      set -- "$host" "$port" "$BENCH_USER" "$BENCH_PASSWORD_FILE"
      case $tr in
        plain) set -- --loop 3 "$@" ;;
        tls) set -- --loop 3 "$@" "$BENCH_CA_FILE" ;;
        stls) set -- --loop 3 --stls "$@" "$BENCH_CA_FILE" ;;
      esac
      python3 "$here/poplib_poll.py" "$@" >/dev/null 2>>"$errors" &
      loop_pid=$! ;;
    *) return 1 ;;
  esac
}

reset_state() {
  rm -rf "$state/pop3poll.xml" "$state/pop3poll.xml.lock" "$state/pop3poll.xml.seen" "$state/mpop.uidls" "$state/mpop-maildir" \
    "$state/fetchmail.ids" "$state/fmhome"
  mkdir -p "$state/fmhome"
  chmod 700 "$state/fmhome"
  remove_new_mail
}

# The three cases of one client in one round.
round() {
  client=$1 rep=$2
  reset_state
  for case in first unchanged new_mail; do
    [ "$case" != new_mail ] || drop_new_mail
    [ "$client" != pipelined ] || [ "$tr" != stls ] || continue
    before=$(conns)
    started=$(date +%s%N)
    if poll_once "$client" >/dev/null 2>>"$errors"; then ok=1; else ok=0; fi
    wall=$((($(date +%s%N) - started) / 1000))
    wall=$((wall / 1000)).$(printf '%03d' $((wall % 1000)))
    wait_conns $((before + 1)) || ok=0
    sleep 0.2  # a client's last connection may end after the process
    after=$(conns)
    [ "$ok" = 1 ] || echo "peers.sh: $client $case ($tr, $rtt ms) failed" >&2
    record "$client" process "$case" "$rep" $((before + 1)) "$after" $ok "$wall"
  done
  remove_new_mail
  reset_state
  before=$(conns)
  poll_loop "$client" || return 0
  ok=1
  wait_conns $((before + 2)) || ok=0
  drop_new_mail
  wait_conns $((before + 3)) || ok=0
  if [ "$client" = fetchmail ]; then
    kill "$loop_pid" 2>/dev/null || true
    wait "$loop_pid" 2>/dev/null || true
  else
    wait "$loop_pid" || ok=0
  fi
  loop_pid=
  [ "$ok" = 1 ] || echo "peers.sh: $client in one process ($tr, $rtt ms) failed" >&2
  i=1
  for case in first unchanged new_mail; do
    # fetchmail's daemon may have begun a fourth poll: only the first three count
    record "$client" "one process" "$case" "$rep" $((before + i)) $((before + i)) $ok
    i=$((i + 1))
  done
  remove_new_mail
}

for rtt in $rtts; do
  log=$out/peers-proxy-$rtt.log
  rm -f "$log"
  "$build/bench/delay_proxy" $plain_proxy "$BENCH_PLAIN_PORT" "$rtt" "$log" 3600 &
  proxy_pids="$proxy_pids $!"
  "$build/bench/delay_proxy" $tls_proxy "$BENCH_TLS_PORT" "$rtt" "$log" 3600 &
  proxy_pids="$proxy_pids $!"
  DELAY_PROXY_LISTEN=$stls_addr "$build/bench/delay_proxy" 110 "$BENCH_PLAIN_PORT" "$rtt" "$log" 3600 &
  proxy_pids="$proxy_pids $!"
  i=0
  while [ "$(grep -c '^listening' "$log" 2>/dev/null || true)" -lt 3 ] && [ $i -lt 100 ]; do
    sleep 0.05
    i=$((i + 1))
  done
  for tr in plain tls stls; do
    echo "== $rtt ms, $tr" >&2
    for rep in warm $(seq 1 "$reps"); do
      for c in $clients; do round "$c" "$rep"; done
    done
  done
  for p in $proxy_pids; do kill "$p" 2>/dev/null || true; done
  proxy_pids=
done
python3 "$here/peers_report.py" "$tsv" | tee "$out/peers.md"
