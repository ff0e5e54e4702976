#!/bin/sh
# Starts and stops every server the end-to-end tests poll, all on loopback:
#   127.0.0.1:110 and :995   Dovecot, plain and implicit TLS
#   127.0.0.2:110            Dovecot with 995 closed (plain fall-back)
#   127.0.0.8:110 and :995   Dovecot offering SASL mechanisms beyond PLAIN, also
#                            SCRAM-SHA-256 for a user stored as its hash, and
#                            XOAUTH2 and OAUTHBEARER through the token server
#   127.0.0.8:8088 (HTTP)    that token server (tokenserver.py)
#   127.0.0.12:110           a relay to 127.0.0.8:110 that records what clients
#                            send (recproxy.py; 995 closed there)
#   127.0.0.3:110            popa3d, a second server with other habits
#   127.0.0.5:110 and :995   Courier, plain (with STLS) and implicit TLS
#   127.0.0.6:110            Courier with 995 closed (STLS)
#   127.0.0.7:110 and :995   Cyrus with SCRAM on (so -PLUS offered), TLS 1.2 and 1.3
#   127.0.0.17:110           the same with 995 closed (STLS)
#   127.0.0.10:110 and :995  the same, TLS 1.2 only
#   127.0.0.11:110           the same, TLS 1.2 only, 995 closed
#   127.0.0.13 to .16        as .7, .17, .10, .11, with Cyrus's stock PLAIN and LOGIN
#                            (one Cyrus, one user and INBOX behind all of them)
#   127.0.0.4:1110           fakepop3.py, misbehaving on request (DIR/fake/mode)
#   127.0.0.4:1995           the same over TLS, with a certificate for another name
#   127.0.0.4:53 (UDP)       a name server that knows no name
#
#   servers.sh start DIR     DIR is created when missing; DIR/servers.env
#                            tells the tests where everything is
#   servers.sh stop DIR
# POP3LIB_SKIP_SERVERS="popa3d courier cyrus": leave those out; their tests skip.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
die() { echo "servers.sh: $*" >&2; exit 1; }
# A server that cannot be set up fails the start, unless the caller named it
# in POP3LIB_SKIP_SERVERS: then every test of it skips, and says so.
cyrus_at() { if [ "$cyrus" = no ]; then echo no; else echo "$1"; fi; }
skipped() { case " ${POP3LIB_SKIP_SERVERS:-} " in *" $1 "*) return 0 ;; esac; return 1; }
user=test
password=secret
scram_user=scram

start() {
  dir=$1
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  stop "$dir" 2>/dev/null || true
  # Dovecot's unprivileged processes must reach everything below.
  chmod 755 "$dir"
  "$here/tls.sh" "$dir/tls"
  printf '%s:{PLAIN}%s::::::\n' "$user" "$password" >"$dir/users"
  chmod 644 "$dir/users"
  mkdir -p "$dir/mail"
  chmod 755 "$dir/mail"
  "$here/dovecot.sh" start "$dir/dovecot-a" 127.0.0.1 "$dir"
  "$here/dovecot.sh" start "$dir/dovecot-b" 127.0.0.2 "$dir" --no-995
  # The SASL instance's own users: test in plain text (CRAM-MD5 and
  # SCRAM-SHA-1 need it), scram as the {SCRAM-SHA-256} hash alone.
  mkdir -p "$dir/sasl" "$dir/mail/$scram_user/Maildir/new" "$dir/mail/$scram_user/Maildir/cur" \
    "$dir/mail/$scram_user/Maildir/tmp"
  chown -R nobody:nogroup "$dir/mail/$scram_user" 2>/dev/null || true
  chmod 755 "$dir/sasl"
  {
    printf '%s:{PLAIN}%s::::::\n' "$user" "$password"
    printf '%s:%s::::::\n' "$scram_user" "$(doveadm pw -s SCRAM-SHA-256 -p "$password")"
  } >"$dir/sasl/users"
  chmod 644 "$dir/sasl/users"
  (cd "$dir/sasl" && python3 "$here/tokenserver.py" 127.0.0.8 8088 "$user" 3600 \
    </dev/null >"$dir/sasl/tokenserver.log" 2>&1 & echo $! >"$dir/sasl/pid-token")
  "$here/dovecot.sh" start "$dir/dovecot-sasl" 127.0.0.8 "$dir" \
    --auth "plain login cram-md5 scram-sha-1 scram-sha-256 xoauth2 oauthbearer" \
    --users "$dir/sasl/users" --oauth2 "http://127.0.0.8:8088/introspect"
  : >"$dir/sasl/record"
  python3 "$here/recproxy.py" 127.0.0.12 110 127.0.0.8 110 "$dir/sasl/record" 3600 \
    </dev/null >"$dir/sasl/recproxy.log" 2>&1 &
  echo $! >"$dir/sasl/pid-proxy"
  popa3d=yes
  if skipped popa3d; then
    popa3d=no
  else
    "$here/popa3d.sh" start "$dir/popa3d" 127.0.0.3 "$user" "$password" ||
      die "popa3d did not start (tests/support/servers/install_popa3d.sh unpacks it; POP3LIB_SKIP_SERVERS=popa3d skips its tests)"
  fi
  courier=127.0.0.5 courier_b=127.0.0.6
  if skipped courier; then
    courier=no courier_b=no
  else
    "$here/courier.sh" start "$dir/courier" 127.0.0.5 "$user" "$password" "$dir/tls" &&
      "$here/courier.sh" start "$dir/courier-b" 127.0.0.6 "$user" "$password" "$dir/tls" --no-995 ||
      die "Courier did not start (tests/support/servers/install_courier.sh unpacks it; POP3LIB_SKIP_SERVERS=courier skips its tests)"
  fi
  cyrus=yes
  if skipped cyrus; then
    cyrus=no
  else
    "$here/cyrus.sh" start "$dir/cyrus" "$user" "$password" "$dir/tls" \
      127.0.0.7/110+995/1.3/scram 127.0.0.17/110/1.3/scram 127.0.0.10/110+995/1.2/scram \
      127.0.0.11/110/1.2/scram 127.0.0.13/110+995/1.3/stock 127.0.0.14/110/1.3/stock \
      127.0.0.15/110+995/1.2/stock 127.0.0.16/110/1.2/stock ||
      die "Cyrus did not start (tests/support/servers/install_cyrus.sh unpacks it; POP3LIB_SKIP_SERVERS=cyrus skips its tests)"
  fi
  mkdir -p "$dir/fake/mails"
  echo ok >"$dir/fake/mode"
  python3 "$here/fakepop3.py" 127.0.0.4 1110 "$dir/fake" 3600 --dns </dev/null >"$dir/fake/log" 2>&1 &
  echo $! >"$dir/fake/pid"
  python3 "$here/fakepop3.py" 127.0.0.4 1995 "$dir/fake" 3600 --tls "$dir/tls/elsewhere.pem" \
    "$dir/tls/elsewhere.key" </dev/null >"$dir/fake/log-tls" 2>&1 &
  echo $! >"$dir/fake/pid-tls"
  cat >"$dir/servers.env" <<ENV
USER=$user
PASSWORD=$password
CA_FILE=$dir/tls/ca.pem
OTHER_CA_FILE=$dir/tls/other-ca.pem
MAIL_ROOT=$dir/mail
DOVECOT=127.0.0.1
DOVECOT_NO_995=127.0.0.2
DOVECOT_SASL=127.0.0.8
SASL_SCRAM_USER=$scram_user
SASL_TOKEN=good-token
SASL_EXPIRED_TOKEN=expired-token
SASL_RELAY=127.0.0.12
SASL_RECORD=$dir/sasl/record
POPA3D=$popa3d
POPA3D_ADDR=127.0.0.3
POPA3D_MBOX=$dir/popa3d/mail/$user
COURIER=$courier
COURIER_MAIL_ROOT=$dir/courier/home
COURIER_NO_995=$courier_b
COURIER_NO_995_MAIL_ROOT=$dir/courier-b/home
CYRUS=$(cyrus_at 127.0.0.7)
CYRUS_STLS=$(cyrus_at 127.0.0.17)
CYRUS_TLS12=$(cyrus_at 127.0.0.10)
CYRUS_TLS12_STLS=$(cyrus_at 127.0.0.11)
CYRUS_STOCK=$(cyrus_at 127.0.0.13)
CYRUS_STOCK_STLS=$(cyrus_at 127.0.0.14)
CYRUS_STOCK_TLS12=$(cyrus_at 127.0.0.15)
CYRUS_STOCK_TLS12_STLS=$(cyrus_at 127.0.0.16)
CYRUS_DIR=$dir/cyrus
CYRUS_SCRIPT=$here/cyrus.sh
FAKE=127.0.0.4:1110
FAKE_TLS=127.0.0.4:1995
FAKE_DNS=127.0.0.4
FAKE_DIR=$dir/fake
ENV
  i=0
  until python3 -c "import socket; [socket.create_connection(a,0.5).close() for a in (('127.0.0.4',1110),('127.0.0.4',1995),('127.0.0.8',8088),('127.0.0.12',110))]" 2>/dev/null; do
    i=$((i + 1))
    [ $i -lt 100 ] || die "fakepop3 not listening (see $dir/fake/log)"
    sleep 0.05
  done
}

stop_pid() {
  [ -f "$1" ] || return 0
  kill "$(cat "$1")" 2>/dev/null || true
  rm -f "$1"
}

stop() {
  dir=$1
  [ -d "$dir" ] || return 0
  "$here/dovecot.sh" stop "$dir/dovecot-a" &
  a=$!
  "$here/dovecot.sh" stop "$dir/dovecot-b" &
  b=$!
  "$here/dovecot.sh" stop "$dir/dovecot-sasl" &
  c=$!
  "$here/popa3d.sh" stop "$dir/popa3d" || true
  "$here/courier.sh" stop "$dir/courier" || true
  "$here/courier.sh" stop "$dir/courier-b" || true
  "$here/cyrus.sh" stop "$dir/cyrus" || true
  stop_pid "$dir/fake/pid"
  stop_pid "$dir/fake/pid-tls"
  stop_pid "$dir/sasl/pid-token"
  stop_pid "$dir/sasl/pid-proxy"
  wait $a $b $c || true
}

case ${1:-} in
  start) [ $# -eq 2 ] || die "usage: servers.sh start DIR"; start "$2" ;;
  stop) [ $# -eq 2 ] || die "usage: servers.sh stop DIR"; stop "$2" ;;
  *) die "usage: servers.sh start|stop DIR" ;;
esac
