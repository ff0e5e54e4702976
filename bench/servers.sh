#!/bin/sh
# Starts and stops the servers the benchmarks poll, all on loopback and on
# ports of their own, so they can run beside the end-to-end tests' servers:
#   127.0.0.1:11110 and :11995   Dovecot, plain and implicit TLS, pre-forked
#                                (no fork per connection)
#   127.0.0.78:110               popa3d under the test launcher (forks, and
#                                writes its replies in small pieces)
# The server certificate also names 127.0.0.77, where peers.sh's delay line
# takes STLS clients on port 110. No test uses either address.
# Accounts (password "secret"): bench (20 mails), multi01..multi16 (8 each),
# big (10,000 small mails, the newest 16 shaped like the others);
# popa3d: bench (20 mails).
#
#   servers.sh start DIR     DIR/bench.env tells the benchmarks where things are
#   servers.sh stop DIR
#
# With BENCH_POPA3D=no in the environment popa3d is not started.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
support=$here/../tests/support/servers
die() { echo "servers.sh: $*" >&2; exit 1; }
password=secret
multi_users=$(seq -f 'multi%02g' 1 16)

start_dovecot() {
  root=$1
  "$support/dovecot.sh" start "$root/dovecot" 127.0.0.1 "$root" --ports 11110 11995 --prefork
}

start() {
  root=$1
  mkdir -p "$root"
  root=$(cd "$root" && pwd)
  stop "$root" 2>/dev/null || true
  chmod 755 "$root"
  "$support/tls.sh" "$root/tls"
  (
    cd "$root/tls"
    sed -i 's/^subjectAltName = .*/&, IP:127.0.0.77/' server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
      -extfile server.ext -out server.pem 2>/dev/null
  )
  : >"$root/users"
  for u in bench big $multi_users; do
    printf '%s:{PLAIN}%s::::::\n' "$u" "$password" >>"$root/users"
  done
  chmod 644 "$root/users"
  rm -rf "$root/mail"
  python3 "$here/make_mail.py" maildir "$root/mail/bench/Maildir" 20
  for u in $multi_users; do python3 "$here/make_mail.py" maildir "$root/mail/$u/Maildir" 8; done
  python3 "$here/make_mail.py" bigdir "$root/mail/big/Maildir" 10000 16
  chown -R nobody:nogroup "$root/mail"
  start_dovecot "$root"
  popa3d=yes
  if [ "${BENCH_POPA3D:-yes}" = no ]; then
    popa3d=no
  elif "$support/popa3d.sh" start "$root/popa3d" 127.0.0.78 bench "$password"; then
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
BENCH_BIG_USER=big
BENCH_MAILDIR=$root/mail/bench/Maildir
BENCH_PASSWORD=$password
BENCH_PASSWORD_FILE=$root/password
BENCH_CA_FILE=$root/tls/ca.pem
BENCH_POPA3D=$popa3d
BENCH_POPA3D_HOST=127.0.0.78
ENV
}

stop() {
  root=$1
  [ -d "$root" ] || return 0
  [ ! -d "$root/popa3d" ] || "$support/popa3d.sh" stop "$root/popa3d" 2>/dev/null || true
  "$support/dovecot.sh" stop "$root/dovecot"
}

case ${1:-} in
  start) [ $# -eq 2 ] || die "usage: servers.sh start DIR"; start "$2" ;;
  stop) [ $# -eq 2 ] || die "usage: servers.sh stop DIR"; stop "$2" ;;
  *) die "usage: servers.sh start|stop DIR" ;;
esac
