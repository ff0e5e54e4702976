#!/bin/sh
# Unpacks Debian's Cyrus POP3 server, its SASL tools and plugins into
# /opt/cyrus (or $1) for the end-to-end tests. Not installed as packages:
# cyrus-pop3d conflicts with dovecot-pop3d. Every path Cyrus needs is named
# in the instance's own configuration (cyrus.sh), so nothing else is made.
set -eu
dest=${1:-/opt/cyrus}
die() { echo "install_cyrus.sh: $*" >&2; exit 1; }
bin=$dest/usr/lib/cyrus/bin
if [ -x "$bin/pop3d" ] && [ -x "$dest/usr/sbin/saslpasswd2" ]; then exit 0; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# apt-get download drops privileges to _apt, which needs to write here.
chmod 777 "$work"
(cd "$work" && apt-get download cyrus-common cyrus-pop3d libxapian30 libical3 sasl2-bin \
  libsasl2-modules libsasl2-modules-db libpcre3 libpq5 >/dev/null) || die "apt-get download failed"
mkdir -p "$dest"
for deb in "$work"/*.deb; do dpkg -x "$deb" "$dest"; done
# What the packages would have pulled in beyond these must be on the machine.
for prog in "$bin/master" "$bin/pop3d" "$bin/lmtpd" "$bin/ipurge" "$dest/usr/sbin/saslpasswd2"; do
  [ -x "$prog" ] || die "$prog missing after unpacking"
  missing=$(LD_LIBRARY_PATH="$dest/usr/lib/x86_64-linux-gnu:$dest/lib/x86_64-linux-gnu" ldd "$prog" | grep 'not found' || true)
  [ -z "$missing" ] || die "$prog lacks libraries: $missing"
done
