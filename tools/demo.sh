#!/bin/sh
# Demo on a fresh Debian 12 machine, as root: installs what is needed, builds
# the poller, starts a throwaway Dovecot on 127.0.0.1 (110 and 995) with a few
# sample mails, polls it twice and stops it again.
#
#   sudo tools/demo.sh          DEMO_SKIP_INSTALL=1 skips apt-get
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=${DEMO_BUILD_DIR:-$src/build-demo}
servers=$src/tests/support/servers

[ "$(id -u)" = 0 ] || { echo "demo.sh: run as root (apt-get, Dovecot on port 110)" >&2; exit 1; }

if [ -z "${DEMO_SKIP_INSTALL:-}" ]; then
  echo "== installing packages"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # Without --no-install-recommends, dovecot-pop3d pulls in a mail server.
  apt-get install -y -qq --no-install-recommends cmake g++ make pkg-config libevent-dev libc-ares-dev libssl-dev \
    libmxml-dev dovecot-pop3d openssl python3 >/dev/null
fi

echo "== building pop3poll into $build"
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOP3LIB_TESTS=OFF >/dev/null
cmake --build "$build" --target pop3poll -j"$(nproc)" >/dev/null
poll=$build/tools/pop3poll/pop3poll

demo=$(mktemp -d /tmp/pop3poll-demo.XXXXXX)
chmod 755 "$demo"
cleanup() {
  status=$?
  "$servers/dovecot.sh" stop "$demo/dovecot" || true
  # A failed run keeps its folder: the logs an error names are in it.
  if [ "$status" -eq 0 ]; then
    rm -rf "$demo"
  else
    echo "demo.sh: failed; its files, Dovecot's log among them, are kept in $demo" >&2
  fi
}
trap cleanup EXIT INT TERM

echo "== starting a throwaway Dovecot on 127.0.0.1:110 and :995"
"$servers/tls.sh" "$demo/tls"
printf 'demo:{PLAIN}demo-secret::::::\n' >"$demo/users"
chmod 644 "$demo/users"
maildir=$demo/mail/demo/Maildir
mkdir -p "$maildir/new" "$maildir/cur" "$maildir/tmp"
"$servers/dovecot.sh" start "$demo/dovecot" 127.0.0.1 "$demo"

seq=0
deliver() { # deliver FROM SUBJECT MINUTES_AGO [HEADER...] -- BODY
  from=$1 subject=$2 ago=$3
  shift 3
  seq=$((seq + 1))
  file=$maildir/tmp/$(($(date +%s) - ago * 60)).M$seq.demo
  {
    echo "From: $from"
    echo "To: demo@example.org"
    echo "Subject: $subject"
    echo "Date: $(date -R -u -d "@$(($(date +%s) - ago * 60))")"
    while [ "$1" != -- ]; do echo "$1"; shift; done
    shift
    echo
    printf '%s\n' "$@"
  } >"$file"
  chown -R nobody:nogroup "$demo/mail"
  mv "$file" "$maildir/new/"
}

deliver "=?ISO-8859-1?Q?J=F6rg_M=FCller?= <joerg@example.org>" "=?ISO-8859-1?Q?Gr=FC=DFe_aus_K=F6ln?=" 90 \
  "MIME-Version: 1.0" "Content-Type: text/plain; charset=ISO-8859-1" \
  "Content-Transfer-Encoding: quoted-printable" -- "Hallo, sch=F6ne Gr=FC=DFe vom Rhein!" "Bis bald, J=F6rg"
deliver "Ana <ana@example.org>" "=?UTF-8?B?w5xiZXJzaWNodCBmw7xyIE3DpHJ6?=" 60 -- "The overview is attached."
deliver "build-bot@example.org" "Nightly build passed" 30 -- "All 412 tests passed."

install -m 600 /dev/null "$demo/password"
printf 'demo-secret\n' >"$demo/password"
set -- --ca-file "$demo/tls/ca.pem" --store "$demo/uids.xml" --password-file "$demo/password"

echo
echo "== first poll (TLS on 995, with body previews)"
echo "\$ pop3poll --body --ca-file ca.pem --store uids.xml --password-file pw pop3://demo@127.0.0.1"
"$poll" --body "$@" pop3://demo@127.0.0.1 | tee "$demo/first.txt"

deliver "Ana <ana@example.org>" "Lunch tomorrow?" 1 -- "12:30 at the usual place?"
first_uid=$(sed -n 2p "$demo/first.txt" | awk '{print $NF}')

echo
echo "== a new mail arrived; second poll, marking the first mail read"
echo "\$ pop3poll --mark-read $first_uid --ca-file ca.pem --store uids.xml --password-file pw pop3://demo@127.0.0.1"
"$poll" --mark-read "$first_uid" "$@" pop3://demo@127.0.0.1

echo
echo "== stopping Dovecot"
