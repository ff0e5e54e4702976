#!/bin/sh
# Starts or stops Cyrus's POP3 server for the end-to-end tests: one master
# with its own configuration, spool and sasldb, serving one user on each
# listener given as ADDR/PORTS/TLS/SASL:
#   PORTS  110 (plain, with STLS) or 110+995 (and implicit TLS)
#   TLS    1.3 (TLS 1.2 and 1.3 taken) or 1.2 (TLS 1.2 only)
#   SASL   scram: PLAIN, LOGIN, CRAM-MD5, SCRAM-SHA-1 and SCRAM-SHA-256 from
#          the sasldb, so the -PLUS forms are offered over TLS; stock: PLAIN
#          and LOGIN, what a Cyrus checking passwords with saslauthd offers
# USER/PASS is taken also in clear. Mail is delivered by LMTP on
# DIR/lib/socket/lmtp; the user's INBOX is made with its first mail or login.
#
#   cyrus.sh start DIR USER PASSWORD TLSDIR LISTENER...
#                      e.g. 127.0.0.7/110+995/1.3/scram 127.0.0.17/110/1.2/stock
#   cyrus.sh empty DIR USER       expunges every mail of USER's INBOX
#   cyrus.sh stop DIR
#
# The programs: $CYRUS_PREFIX, else /opt/cyrus (Debian's packages unpacked
# by install_cyrus.sh). Cyrus logs to syslog only; without one its refusals
# are read off the POP3 answers.
set -eu
die() { echo "cyrus.sh: $*" >&2; exit 1; }
prefix=${CYRUS_PREFIX:-/opt/cyrus}
bin=$prefix/usr/lib/cyrus/bin
lib=$prefix/usr/lib/x86_64-linux-gnu
export LD_LIBRARY_PATH="$lib:$prefix/lib/x86_64-linux-gnu" SASL_PATH="$lib/sasl2"
realm=cyrus.test

# One service per listener and port; its options override the common ones
# by the service's name.
write_config() {
  dir=$1
  shift
  cat >"$dir/imapd.conf" <<CONF
configdirectory: $dir/lib
defaultpartition: default
partition-default: $dir/spool
cyrus_user: nobody
cyrus_group: nogroup
servername: $realm
admins: cyrus
unixhierarchysep: 1
allowplaintext: 1
sasl_pwcheck_method: auxprop
sasl_auxprop_plugin: sasldb
sasl_sasldb_path: $dir/sasldb2
sasl_mech_list: PLAIN LOGIN CRAM-MD5 SCRAM-SHA-1 SCRAM-SHA-256
tls_server_cert: $dir/server.pem
tls_server_key: $dir/server.key
tls_versions: tls1_2 tls1_3
autocreate_quota: 0
autocreate_post: 1
expunge_mode: immediate
# The cases deliver the same mails again and again.
duplicatesuppression: 0
lmtpsocket: $dir/lib/socket/lmtp
idlesocket: $dir/lib/socket/idle
notifysocket: $dir/lib/socket/notify
syslog_prefix: cyrus-e2e
CONF
  services=
  n=0
  for listener in "$@"; do
    IFS=/ read -r addr ports version sasl <<L
$listener
L
    case $ports in 110|110+995) ;; *) die "ports of $listener: 110 or 110+995" ;; esac
    case $version in 1.2|1.3) ;; *) die "TLS of $listener: 1.2 or 1.3" ;; esac
    case $sasl in scram|stock) ;; *) die "SASL of $listener: scram or stock" ;; esac
    for port in $(echo "$ports" | tr + ' '); do
      n=$((n + 1))
      name=pop3l$n
      flag=
      [ "$port" = 995 ] && flag=-s
      services="$services  $name cmd=\"$bin/pop3d $flag -C $dir/imapd.conf\" listen=\"$addr:$port\"
"
      [ "$version" = 1.2 ] && echo "${name}_tls_versions: tls1_2" >>"$dir/imapd.conf"
      [ "$sasl" = stock ] && echo "${name}_sasl_mech_list: PLAIN LOGIN" >>"$dir/imapd.conf"
      echo "$addr:$port" >>"$dir/listening"
    done
  done
  cat >"$dir/cyrus.conf" <<CONF
START {
  recover cmd="$bin/ctl_cyrusdb -C $dir/imapd.conf -r"
}
SERVICES {
$services  lmtpunix cmd="$bin/lmtpd -C $dir/imapd.conf" listen="$dir/lib/socket/lmtp"
}
EVENTS {
}
DAEMON {
}
CONF
}

listening() {  # ADDR:PORT...
  python3 - "$@" <<'PY' 2>/dev/null
import socket, sys
for a in sys.argv[1:]:
    host, port = a.rsplit(":", 1)
    socket.create_connection((host, int(port)), 0.5).close()
PY
}

start() {
  [ $# -ge 5 ] || die "usage: start DIR USER PASSWORD TLSDIR LISTENER..."
  dir=$1 user=$2 password=$3 tls=$4
  shift 4
  [ -x "$bin/master" ] || die "Cyrus not found in $prefix (run install_cyrus.sh)"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  rm -rf "$dir/lib" "$dir/spool" "$dir/listening"
  mkdir -p "$dir/lib/socket" "$dir/lib/db" "$dir/spool"
  write_config "$dir" "$@"
  cp "$tls/server.pem" "$tls/server.key" "$dir/"
  rm -f "$dir/sasldb2"
  printf '%s' "$password" | "$prefix/usr/sbin/saslpasswd2" -p -c -f "$dir/sasldb2" -u "$realm" "$user" ||
    die "saslpasswd2 failed"
  chown -R nobody:nogroup "$dir/lib" "$dir/spool" "$dir/sasldb2" "$dir/server.key"
  chmod 755 "$dir"
  chmod 600 "$dir/server.key" "$dir/sasldb2"
  # master binds the ports as root, then runs as nobody; it must not keep
  # the caller's output open (CTest waits for it).
  setsid "$bin/master" -C "$dir/imapd.conf" -M "$dir/cyrus.conf" -p "$dir/master.pid" \
    -L "$dir/master.log" </dev/null >/dev/null 2>&1 &
  i=0
  # shellcheck disable=SC2046
  until [ -S "$dir/lib/socket/lmtp" ] && listening $(cat "$dir/listening"); do
    i=$((i + 1))
    [ $i -lt 200 ] || { stop "$dir"; die "Cyrus not listening on $(tr '\n' ' ' <"$dir/listening")(see $dir/master.log)"; }
    sleep 0.05
  done
}

empty() {
  [ $# -eq 2 ] || die "usage: empty DIR USER"
  dir=$1 user=$2
  out=$("$bin/ipurge" -C "$dir/imapd.conf" -f -b 0 "user/$user" 2>&1) ||
    die "ipurge failed: $out"
}

stop() {
  dir=$1
  [ -f "$dir/master.pid" ] || return 0
  pid=$(cat "$dir/master.pid")
  kill "$pid" 2>/dev/null || true
  i=0
  while kill -0 "$pid" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$dir/master.pid"
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case $cmd in
  start) start "$@" ;;
  empty) empty "$@" ;;
  stop) stop "$@" ;;
  *) die "usage: cyrus.sh start|empty|stop ..." ;;
esac
