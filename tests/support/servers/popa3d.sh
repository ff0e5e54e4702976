#!/bin/sh
# Starts or stops popa3d for the end-to-end tests. popa3d serves only system
# users from /var/mail, so it runs in a private mount namespace where
# /etc/passwd, /etc/shadow, /etc/group, /etc/pam.d, /var/mail and /var/lib are
# this instance's own copies: the machine's files are never changed.
#
#   popa3d.sh start DIR ADDR USER PASSWORD    mailbox: DIR/mail/USER (mbox)
#   popa3d.sh stop DIR
#
# The binary: $POPA3D, else popa3d on PATH, else /opt/popa3d/usr/sbin/popa3d
# (Debian's package unpacked with dpkg -x: it conflicts with dovecot-pop3d).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
die() { echo "popa3d.sh: $*" >&2; exit 1; }
mail_uid=64123

find_binary() {
  if [ -n "${POPA3D:-}" ]; then echo "$POPA3D"; return; fi
  if command -v popa3d >/dev/null 2>&1; then command -v popa3d; return; fi
  if [ -x /opt/popa3d/usr/sbin/popa3d ]; then echo /opt/popa3d/usr/sbin/popa3d; return; fi
  return 1
}

make_files() {
  dir=$1 user=$2 password=$3
  mkdir -p "$dir/etc" "$dir/mail" "$dir/varlib/popa3d"
  chmod 755 "$dir" "$dir/etc" "$dir/varlib" "$dir/varlib/popa3d"
  chmod 1777 "$dir/mail"
  { grep -v "^$user:" /etc/passwd | grep -v '^popa3d:'
    echo "popa3d:x:64122:64122:popa3d:/var/lib/popa3d:/usr/sbin/nologin"
    echo "$user:x:$mail_uid:$mail_uid:e2e:/nonexistent:/usr/sbin/nologin"; } >"$dir/etc/passwd"
  { grep -v "^$user:" /etc/group | grep -v '^popa3d:'
    echo "popa3d:x:64122:"
    echo "$user:x:$mail_uid:"; } >"$dir/etc/group"
  hash=$(openssl passwd -6 "$password")
  { grep -v "^$user:" /etc/shadow | grep -v '^popa3d:'
    echo "popa3d:!:19000::::::"
    echo "$user:$hash:19000:0:99999:7:::"; } >"$dir/etc/shadow"
  chmod 644 "$dir/etc/passwd" "$dir/etc/group"
  chmod 600 "$dir/etc/shadow"
  cp -a /etc/pam.d "$dir/etc/pam.d"
  printf '@include common-auth\n@include common-account\n' >"$dir/etc/pam.d/popa3d"
  : >"$dir/mail/$user"
  chown "$mail_uid:$mail_uid" "$dir/mail/$user"
  chmod 600 "$dir/mail/$user"
}

start() {
  [ $# -eq 4 ] || die "usage: start DIR ADDR USER PASSWORD"
  dir=$1 addr=$2 user=$3 password=$4
  bin=$(find_binary) || die "popa3d not found (set POPA3D or unpack the package to /opt/popa3d)"
  command -v unshare >/dev/null || die "unshare (util-linux) missing"
  # A private mount namespace needs / to be a mount point, which a bare
  # chroot's root is not.
  mountpoint -q / || die "/ is not a mount point here, so no private mount namespace can be made (in a chroot, bind-mount its root onto itself first)"
  make_files "$dir" "$user" "$password"
  unshare --mount --propagation private /bin/sh -c '
    set -e
    d=$1; shift
    mount --bind "$d/etc/passwd" /etc/passwd
    mount --bind "$d/etc/group" /etc/group
    mount --bind "$d/etc/shadow" /etc/shadow
    mount --bind "$d/etc/pam.d" /etc/pam.d
    mount --bind "$d/mail" /var/mail
    mount --bind "$d/varlib" /var/lib
    exec python3 "$@"' sh "$dir" "$here/inetd_launcher.py" "$addr" 110 3600 "$bin" \
    </dev/null >"$dir/launcher.log" 2>&1 &
  echo $! >"$dir/launcher.pid"
  i=0
  until python3 -c "import socket,sys; socket.create_connection(('$addr',110),0.5).close()" 2>/dev/null; do
    i=$((i + 1))
    [ $i -lt 100 ] || die "popa3d launcher not listening on $addr:110 (see $dir/launcher.log)"
    sleep 0.05
  done
}

stop() {
  dir=$1
  [ -f "$dir/launcher.pid" ] || return 0
  pid=$(cat "$dir/launcher.pid")
  kill "$pid" 2>/dev/null || true
  i=0
  while kill -0 "$pid" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
  rm -f "$dir/launcher.pid"
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case $cmd in
  start) start "$@" ;;
  stop) stop "$@" ;;
  *) die "usage: popa3d.sh start|stop ..." ;;
esac
