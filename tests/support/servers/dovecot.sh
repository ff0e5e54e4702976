#!/bin/sh
# Starts or stops one self-contained Dovecot POP3 instance for the end-to-end
# tests: own config, base_dir, log and state, a passwd-file user, mail as
# "nobody" (Dovecot runs no mail process as root).
#
#   dovecot.sh start DIR ADDR ROOT [--no-995] [--no-110] [--ports P110 P995] [--prefork]
#                    [--auth "MECHANISMS"] [--users FILE] [--oauth2 URL]
#   dovecot.sh stop DIR
#
# --auth sets auth_mechanisms (default: plain), as in "plain scram-sha-256".
# --users takes the passwd-file of this instance (default ROOT/users);
# --oauth2 adds a passdb for XOAUTH2 and OAUTHBEARER tokens that asks the
# introspection endpoint at URL (RFC 7662, POST).
# --prefork keeps login and mail processes waiting and serving connection
# after connection, so a benchmark measures the protocol, not fork and exec.
# Its login processes (DOVECOT_LOGIN_PROCESSES, default 4) each have TLS
# ticket keys of their own: with 1, every session it handed out resumes.
#
# DIR is the instance's own folder; ROOT holds what instances share: users
# (passwd-file), mail/USER/Maildir and tls/ (server.pem, server.key).
set -eu

die() { echo "dovecot.sh: $*" >&2; exit 1; }

write_config() {
  dir=$1 addr=$2 root=$3 port110=$4 port995=$5 prefork=$6 mechanisms=$7 users=$8 oauth2=$9
  login_procs= mail_service= oauth2_passdb=
  if [ -n "$oauth2" ]; then
    cat >"$dir/oauth2.conf.ext" <<EXT
introspection_mode = post
introspection_url = $oauth2
username_attribute = username
active_attribute = active
active_value = true
force_introspection = yes
EXT
    oauth2_passdb="passdb {
  driver = oauth2
  mechanisms = xoauth2 oauthbearer
  args = $dir/oauth2.conf.ext
}"
  fi
  if [ "$prefork" = yes ]; then
    login_procs="process_min_avail = ${DOVECOT_LOGIN_PROCESSES:-4}
  service_count = 0"
    [ -z "${DOVECOT_LOGIN_PROCESSES:-}" ] || login_procs="$login_procs
  process_limit = $DOVECOT_LOGIN_PROCESSES"
    mail_service="service pop3 {
  process_min_avail = 20
  service_count = 0
}
service auth {
  process_min_avail = 1
}"
  fi
  cat >"$dir/dovecot.conf" <<CONF
instance_name = pop3e2e-$(basename "$dir")
base_dir = $dir/run
state_dir = $dir/state
listen = $addr
protocols = pop3
log_path = $dir/dovecot.log
info_log_path = $dir/dovecot.log
ssl = yes
ssl_cert = <$root/tls/server.pem
ssl_key = <$root/tls/server.key
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = no
auth_mechanisms = $mechanisms
# A failed login must not slow down the next case's login.
auth_failure_delay = 0
default_internal_user = dovecot
default_login_user = dovenull
first_valid_uid = 1
mail_location = maildir:$root/mail/%u/Maildir
pop3_uidl_format = %08Xu%08Xv
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $users
}
$oauth2_passdb
userdb {
  driver = static
  args = uid=nobody gid=nogroup home=$root/mail/%u
}
service pop3-login {
  inet_listener pop3 {
    port = $port110
  }
  # Port 0 closes the listener; leaving it out would keep 995 open.
  inet_listener pop3s {
    port = $port995
    ssl = yes
  }
  $login_procs
}
$mail_service
service anvil {
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
CONF
}

wait_listening() {
  addr=$1 port=$2
  i=0
  while [ $i -lt 100 ]; do
    if python3 - "$addr" "$port" <<'PY' 2>/dev/null; then return 0; fi
import socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=0.5)
s.close()
PY
    i=$((i + 1))
    sleep 0.05
  done
  return 1
}

start() {
  [ $# -ge 3 ] || die "usage: start DIR ADDR ROOT [--no-995] [--no-110] [--ports P110 P995] [--prefork] [--auth MECHS]"
  dir=$1 addr=$2 root=$3
  shift 3
  p110=110 p995=995 prefork=no mechanisms=plain users=$root/users oauth2=
  while [ $# -gt 0 ]; do
    case $1 in
      --no-995) p995=0 ;;
      --no-110) p110=0 ;;
      --ports) [ $# -ge 3 ] || die "--ports needs two ports"; p110=$2 p995=$3; shift 2 ;;
      --prefork) prefork=yes ;;
      --auth) [ $# -ge 2 ] || die "--auth needs its mechanisms"; mechanisms=$2; shift ;;
      --users) [ $# -ge 2 ] || die "--users needs a file"; users=$2; shift ;;
      --oauth2) [ $# -ge 2 ] || die "--oauth2 needs a URL"; oauth2=$2; shift ;;
      *) die "unknown option $1" ;;
    esac
    shift
  done
  command -v dovecot >/dev/null || die "dovecot not installed (dovecot-pop3d)"
  mkdir -p "$dir/run" "$dir/state"
  # The login and auth processes run as dovecot/dovenull and must reach it.
  chmod 755 "$dir" "$dir/run" "$dir/state"
  write_config "$dir" "$addr" "$root" "$p110" "$p995" "$prefork" "$mechanisms" "$users" "$oauth2"
  # The daemon must not keep the caller's output open (CTest waits for it).
  if ! dovecot -c "$dir/dovecot.conf" </dev/null >"$dir/startup.log" 2>&1; then
    cat "$dir/startup.log" >&2
    die "dovecot did not start (see $dir/dovecot.log)"
  fi
  for port in $p110 $p995; do
    [ "$port" = 0 ] && continue
    wait_listening "$addr" "$port" || die "dovecot not listening on $addr:$port"
  done
}

stop() {
  [ $# -ge 1 ] || die "usage: stop DIR"
  dir=$1
  pidfile=$dir/run/master.pid
  [ -f "$pidfile" ] || return 0
  pid=$(cat "$pidfile")
  kill "$pid" 2>/dev/null || return 0
  # Dovecot takes a few seconds to wind down its children.
  i=0
  while kill -0 "$pid" 2>/dev/null && [ $i -lt 200 ]; do
    sleep 0.05
    i=$((i + 1))
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -9 "$pid" 2>/dev/null || true
  fi
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case $cmd in
  start) start "$@" ;;
  stop) stop "$@" ;;
  *) die "usage: dovecot.sh start|stop ..." ;;
esac
