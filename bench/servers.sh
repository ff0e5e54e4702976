#!/bin/sh
# Starts and stops the servers the benchmarks poll, all on loopback and on
# ports of their own, so they can run beside the end-to-end tests' servers:
#   127.0.0.1:11110 and :11995   Dovecot, plain and implicit TLS, pre-forked
#                                (no fork per connection)
#   127.0.0.5:110                popa3d under the test launcher (forks, and
#                                writes its replies in small pieces)
# Accounts (password "secret"): bench (20 mails), multi01..multi16 (8 each);
# popa3d: bench (20 mails).
#
#   servers.sh start DIR     DIR/bench.env tells the benchmarks where things are
#   servers.sh stop DIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
support=$here/../tests/support/servers
die() { echo "servers.sh: $*" >&2; exit 1; }
password=secret
multi_users=$(seq -f 'multi%02g' 1 16)

write_dovecot_config() {
  dir=$1 root=$2
  cat >"$dir/dovecot.conf" <<CONF
instance_name = pop3bench
base_dir = $dir/run
state_dir = $dir/state
listen = 127.0.0.1
protocols = pop3
log_path = $dir/dovecot.log
info_log_path = $dir/dovecot.log
ssl = yes
ssl_cert = <$root/tls/server.pem
ssl_key = <$root/tls/server.key
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = no
auth_mechanisms = plain
auth_failure_delay = 0
default_internal_user = dovecot
default_login_user = dovenull
first_valid_uid = 1
mail_location = maildir:$root/mail/%u/Maildir
pop3_uidl_format = %08Xu%08Xv
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $root/users
}
userdb {
  driver = static
  args = uid=nobody gid=nogroup home=$root/mail/%u
}
# Processes wait ready and serve connection after connection, so a poll
# measures the protocol, not fork and exec.
service pop3-login {
  inet_listener pop3 {
    port = 11110
  }
  inet_listener pop3s {
    port = 11995
    ssl = yes
  }
  process_min_avail = 4
  service_count = 0
}
service pop3 {
  process_min_avail = 20
  service_count = 0
}
service auth {
  process_min_avail = 1
}
service anvil {
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
CONF
}

wait_port() {
  i=0
  until python3 -c "import socket,sys; socket.create_connection(('$1',$2),0.5).close()" 2>/dev/null; do
    i=$((i + 1))
    [ $i -lt 200 ] || die "nothing listening on $1:$2"
    sleep 0.05
  done
}

start_dovecot() {
  root=$1 dir=$1/dovecot
  command -v dovecot >/dev/null || die "dovecot not installed (dovecot-pop3d)"
  mkdir -p "$dir/run" "$dir/state"
  chmod 755 "$dir" "$dir/run" "$dir/state"
  write_dovecot_config "$dir" "$root"
  dovecot -c "$dir/dovecot.conf" </dev/null >"$dir/startup.log" 2>&1 ||
    { cat "$dir/startup.log" >&2; die "dovecot did not start"; }
  wait_port 127.0.0.1 11110
  wait_port 127.0.0.1 11995
}

start() {
  root=$1
  mkdir -p "$root"
  root=$(cd "$root" && pwd)
  stop "$root" 2>/dev/null || true
  chmod 755 "$root"
  "$support/tls.sh" "$root/tls"
  : >"$root/users"
  for u in bench $multi_users; do
    printf '%s:{PLAIN}%s::::::\n' "$u" "$password" >>"$root/users"
  done
  chmod 644 "$root/users"
  rm -rf "$root/mail"
  python3 "$here/make_mail.py" maildir "$root/mail/bench/Maildir" 20
  for u in $multi_users; do python3 "$here/make_mail.py" maildir "$root/mail/$u/Maildir" 8; done
  chown -R nobody:nogroup "$root/mail"
  start_dovecot "$root"
  popa3d=yes
  if "$support/popa3d.sh" start "$root/popa3d" 127.0.0.5 bench "$password"; then
    mbox=$root/popa3d/mail/bench
    python3 "$here/make_mail.py" mbox "$mbox" 20
    chown 64123:64123 "$mbox"
    chmod 600 "$mbox"
  else
    popa3d=no
  fi
  printf '%s\n' "$password" >"$root/password"
  chmod 600 "$root/password"
  cat >"$root/bench.env" <<ENV
BENCH_HOST=127.0.0.1
BENCH_PLAIN_PORT=11110
BENCH_TLS_PORT=11995
BENCH_USER=bench
BENCH_PASSWORD=$password
BENCH_PASSWORD_FILE=$root/password
BENCH_CA_FILE=$root/tls/ca.pem
BENCH_POPA3D=$popa3d
BENCH_POPA3D_HOST=127.0.0.5
ENV
}

stop() {
  root=$1
  [ -d "$root" ] || return 0
  "$support/popa3d.sh" stop "$root/popa3d" 2>/dev/null || true
  pidfile=$root/dovecot/run/master.pid
  [ -f "$pidfile" ] || return 0
  pid=$(cat "$pidfile")
  kill "$pid" 2>/dev/null || return 0
  i=0
  while kill -0 "$pid" 2>/dev/null && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
  kill -0 "$pid" 2>/dev/null && kill -9 "$pid" 2>/dev/null || true
}

case ${1:-} in
  start) [ $# -eq 2 ] || die "usage: servers.sh start DIR"; start "$2" ;;
  stop) [ $# -eq 2 ] || die "usage: servers.sh stop DIR"; stop "$2" ;;
  *) die "usage: servers.sh start|stop DIR" ;;
esac
