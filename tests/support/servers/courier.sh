#!/bin/sh
# Starts or stops Courier's POP3 server for the end-to-end tests: plain on
# 110 (with STLS) and implicit TLS on 995, one userdb user, its own maildir.
# Courier's programs look for /etc/courier, /run/courier and
# /usr/lib/courier-authlib, so they run in a private mount namespace where
# those are this instance's own folders: the machine's files are never
# changed.
#
#   courier.sh start DIR ADDR USER PASSWORD TLSDIR [--no-995]
#                                          maildir: DIR/home/Maildir
#   courier.sh stop DIR
#
# The programs: $COURIER_PREFIX, else /opt/courier (Debian's packages
# unpacked by install_courier.sh).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
die() { echo "courier.sh: $*" >&2; exit 1; }
# Mail belongs to "nobody", as Dovecot's does, so the tests' maildir helper
# serves both.
mail_uid=$(id -u nobody)
mail_gid=$(id -g nobody)
tls_uid=64126
prefix=${COURIER_PREFIX:-/opt/courier}

make_files() {
  dir=$1 user=$2 password=$3 tls=$4
  mkdir -p "$dir/etc" "$dir/run/authdaemon" "$dir/home/Maildir/new" "$dir/home/Maildir/cur" \
    "$dir/home/Maildir/tmp"
  chmod 755 "$dir" "$dir/etc" "$dir/run"
  chmod 750 "$dir/run/authdaemon"
  chown -R "$mail_uid:$mail_gid" "$dir/home"
  chmod 700 "$dir/home" "$dir/home/Maildir"
  cat >"$dir/etc/authdaemonrc" <<RC
authmodulelist="authuserdb"
daemons=2
authdaemonvar=/run/courier/authdaemon
DEBUG_LOGIN=0
DEFAULTOPTIONS=""
LOGGEROPTS=""
RC
  hash=$(openssl passwd -1 "$password")
  printf '%s\tuid=%s|gid=%s|home=%s|mail=%s\n.\n' "$user" "$mail_uid" "$mail_gid" "$dir/home" \
    "$dir/home/Maildir" | "$prefix/usr/lib/courier/courier-authlib/makedatprog" - \
    "$dir/etc/userdb.tmp" "$dir/etc/userdb.dat"
  printf '%s\tsystempw=%s\n.\n' "$user" "$hash" |
    "$prefix/usr/lib/courier/courier-authlib/makedatprog" - "$dir/etc/userdbshadow.tmp" \
      "$dir/etc/userdbshadow.dat"
  chmod 600 "$dir/etc/userdbshadow.dat"
  cat "$tls/server.key" "$tls/server.pem" >"$dir/etc/pop3d.pem"
  chown "$tls_uid:$tls_uid" "$dir/etc/pop3d.pem"
  chmod 600 "$dir/etc/pop3d.pem"
  # The login process runs STLS's TLS helper as the user "courier".
  { grep -v '^courier:' /etc/passwd
    echo "courier:x:$tls_uid:$tls_uid:courier:/nonexistent:/usr/sbin/nologin"; } >"$dir/passwd"
  { grep -v '^courier:' /etc/group; echo "courier:x:$tls_uid:"; } >"$dir/group"
  chmod 644 "$dir/passwd" "$dir/group"
}

start() {
  [ $# -eq 5 ] || [ $# -eq 6 ] || die "usage: start DIR ADDR USER PASSWORD TLSDIR [--no-995]"
  dir=$1 addr=$2 user=$3 password=$4 tls=$5 ports="110 995"
  [ "${6:-}" = --no-995 ] && ports=110
  [ -x "$prefix/usr/lib/courier/courier/courierpop3d" ] ||
    die "Courier not found in $prefix (run install_courier.sh)"
  mkdir -p /run/courier  # /run is emptied at boot
  for m in /etc/courier /usr/lib/courier-authlib; do
    [ -d "$m" ] || die "mount point $m missing (run install_courier.sh)"
  done
  command -v unshare >/dev/null || die "unshare (util-linux) missing"
  # A private mount namespace needs / to be a mount point, which a bare
  # chroot's root is not.
  mountpoint -q / || die "/ is not a mount point here, so no private mount namespace can be made (in a chroot, bind-mount its root onto itself first)"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  make_files "$dir" "$user" "$password" "$tls"
  lib=$prefix/usr/lib
  # The authentication daemon stays in the namespace's process group; the
  # listeners put themselves into the background and leave their pid files.
  setsid unshare --mount --propagation private /bin/sh -c '
    set -e
    d=$1 p=$2 a=$3 ports=$4
    mount --bind "$d/etc" /etc/courier
    mount --bind "$d/passwd" /etc/passwd
    mount --bind "$d/group" /etc/group
    mount --bind "$d/run" /run/courier
    mount --bind "$p/usr/lib/courier-authlib" /usr/lib/courier-authlib
    export LD_LIBRARY_PATH="$p/usr/lib:$p/usr/lib/x86_64-linux-gnu"
    "$p/usr/lib/courier/courier-authlib/authdaemond" &
    i=0
    until [ -S /run/courier/authdaemon/socket ]; do
      i=$((i + 1)); [ $i -lt 100 ] || exit 1; sleep 0.05
    done
    bin=$p/usr/lib/courier/courier
    export COURIERTLS=$p/usr/bin/couriertls TLS_CERTFILE=/etc/courier/pop3d.pem \
      TLS_VERIFYPEER=NONE TLS_PROTOCOL=TLS1_2+ POP3AUTH="" POP3AUTH_TLS="" \
      POP3_PROXY=0 MAILDIRPATH=Maildir
    tcpd="$p/usr/sbin/couriertcpd -address=$a -stderr=/run/courier/pop3.log -maxprocs=40 -maxperip=40 -nodnslookup -noidentlookup"
    POP3_TLS=0 POP3_STARTTLS=YES POP3_TLS_REQUIRED=0 \
      $tcpd -pid=/run/courier/tcpd110.pid 110 "$bin/courierpop3login" "$bin/courierpop3d" Maildir &
    [ "$ports" = 110 ] || POP3_TLS=1 POP3_STARTTLS=NO POP3_TLS_REQUIRED=0 \
      $tcpd -pid=/run/courier/tcpd995.pid 995 "$COURIERTLS" -server -tcpd "$bin/courierpop3login" "$bin/courierpop3d" Maildir &
    wait' sh "$dir" "$prefix" "$addr" "$ports" </dev/null >"$dir/courier.log" 2>&1 &
  echo $! >"$dir/courier.pid"
  i=0
  until python3 -c "import socket; [socket.create_connection(('$addr',int(p)),0.5).close() for p in '$ports'.split()]" 2>/dev/null; do
    i=$((i + 1))
    [ $i -lt 100 ] || { stop "$dir"; die "Courier not listening on $addr (see $dir/courier.log)"; }
    sleep 0.05
  done
}

stop() {
  dir=$1
  for f in "$dir/run/tcpd110.pid" "$dir/run/tcpd995.pid"; do
    [ -f "$f" ] || continue
    kill "$(cat "$f")" 2>/dev/null || true
    rm -f "$f"
  done
  [ -f "$dir/courier.pid" ] || return 0
  pid=$(cat "$dir/courier.pid")
  kill -- "-$pid" 2>/dev/null || true
  i=0
  while kill -0 -- "-$pid" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
  rm -f "$dir/courier.pid"
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case $cmd in
  start) start "$@" ;;
  stop) stop "$@" ;;
  *) die "usage: courier.sh start|stop ..." ;;
esac
