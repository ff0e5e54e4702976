#!/bin/sh
# Turns per poll for each login mechanism: pop3poll --auth M through
# bench/delay_proxy at one round trip (default 20 ms), plain and TLS, fast
# conversation on and off, against a pre-forked Dovecot of its own that
# offers every mechanism (the OAuth forms through tests' token server), the
# 20-mail account. Each case is one pop3poll --watch 1 --count 2: a first
# poll and one with nothing changed. Raw lines to OUT/rtt-auth.tsv, the
# table to OUT/rtt-auth.md.
#
#   bench/rtt_auth.sh [BUILD_DIR [OUT_DIR]]
#
# Ports (127.0.0.1): Dovecot 11120 and 11996, the delay lines 11140 and
# 11141, the token server 11188. RTT (default 20) the round trip in ms.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
support=$repo/tests/support/servers
build=${1:-$repo/build-bench}
out=${2:-/tmp/pop3bench-results}
rtt=${RTT:-20}
mkdir -p "$out"
out=$(cd "$out" && pwd)
root=$out/auth-servers
pids=

cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  "$support/dovecot.sh" stop "$root/dovecot" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 1' INT TERM

rm -rf "$root"
mkdir -p "$root"
chmod 755 "$root"
"$support/tls.sh" "$root/tls"
printf 'bench:{PLAIN}secret::::::\n' >"$root/users"
chmod 644 "$root/users"
python3 "$here/make_mail.py" maildir "$root/mail/bench/Maildir" 20
chown -R nobody:nogroup "$root/mail"
printf 'secret\n' >"$root/password"
printf 'good-token\n' >"$root/token"
chmod 600 "$root/password" "$root/token"
(cd "$root" && exec python3 "$support/tokenserver.py" 127.0.0.1 11188 bench 1800 \
  </dev/null >"$root/tokenserver.log" 2>&1) &
pids="$pids $!"
"$support/dovecot.sh" start "$root/dovecot" 127.0.0.1 "$root" --ports 11120 11996 --prefork \
  --auth "plain login cram-md5 scram-sha-1 scram-sha-256 xoauth2 oauthbearer" \
  --users "$root/users" --oauth2 http://127.0.0.1:11188/introspect

log=$out/proxy-auth.log
rm -f "$log"
"$build/bench/delay_proxy" 11140 11120 "$rtt" "$log" 1800 &
pids="$pids $!"
"$build/bench/delay_proxy" 11141 11996 "$rtt" "$log" 1800 &
pids="$pids $!"
i=0
while [ "$(grep -c '^listening' "$log" 2>/dev/null || true)" -lt 2 ] && [ $i -lt 100 ]; do
  sleep 0.05
  i=$((i + 1))
done

conns() { grep -c '^conn ' "$log" 2>/dev/null || true; }
wait_conns() {
  i=0
  while [ "$(conns)" -lt "$1" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i + 1)); done
  [ "$(conns)" -ge "$1" ]
}

tsv=$out/rtt-auth.tsv
printf 'mechanism\ttransport\tfast\tpoll\tturns\tms\tused\n' >"$tsv"
for tr in plain tls; do
  if [ "$tr" = tls ]; then
    port=11141 sec="--ca-file $root/tls/ca.pem"
    mechs="auto user plain login cram-md5 scram-sha-1 scram-sha-256 xoauth2 oauthbearer"
  else
    port=11140 sec=--no-ssl
    mechs="auto user cram-md5 scram-sha-1 scram-sha-256"
  fi
  for fast in on off; do
    f=
    [ "$fast" = on ] || f=--no-fast-poll
    for m in $mechs; do
      secret=$root/password
      case $m in xoauth2 | oauthbearer) secret=$root/token ;; esac
      rm -f "$out/rtt-auth-store.xml"
      before=$(conns)
      used=$("$build/tools/pop3poll/pop3poll" --json $sec $f --auth "$m" --store "$out/rtt-auth-store.xml" \
        --password-file "$secret" --watch 1 --count 2 "pop3://bench@127.0.0.1:$port" 2>>"$out/rtt-auth-errors.log" |
        python3 -c 'import json,sys; print(",".join(sorted({json.loads(l)["accounts"][0]["auth"] or "-" for l in sys.stdin if l.strip()})))') ||
        echo "rtt_auth.sh: $m ($tr, fast $fast) failed" >&2
      wait_conns $((before + 2)) || echo "rtt_auth.sh: $m ($tr, fast $fast): the proxy saw no end" >&2
      n=1
      for poll in first unchanged; do
        grep '^conn ' "$log" | sed -n "$((before + n))p" |
          awk -v p="$m	$tr	$fast	$poll" -v u="$used" '{ print p "\t" $4 "\t" $6 "\t" u }' >>"$tsv"
        n=$((n + 1))
      done
    done
  done
done

python3 - "$tsv" "$rtt" <<'PY' | tee "$out/rtt-auth.md"
import csv, sys
rows = list(csv.DictReader(open(sys.argv[1]), delimiter="\t"))
cell = {(r["mechanism"], r["transport"], r["fast"], r["poll"]): r for r in rows}
mechs = []
for r in rows:
    if r["mechanism"] not in mechs:
        mechs.append(r["mechanism"])
cols = [(t, f, p) for f in ("on", "off") for t in ("plain", "tls") for p in ("first", "unchanged")]
print("| --auth | used | " + " | ".join(f"{sys.argv[2]} ms {t}, fast {f}, {p}" for t, f, p in cols) + " |")
print("|---|---|" + "---|" * len(cols))
for m in mechs:
    used = sorted({r["used"] for r in rows if r["mechanism"] == m})
    out = []
    for t, f, p in cols:
        r = cell.get((m, t, f, p))
        out.append(f'{r["turns"]} turns, {float(r["ms"]):.0f} ms' if r else "-")
    print(f"| {m} | {' / '.join(used)} | " + " | ".join(out) + " |")
PY
