#!/bin/sh
# Unpacks Debian's popa3d into /opt/popa3d (or $1) for the end-to-end tests.
# It is not installed as a package: it conflicts with dovecot-pop3d.
set -eu
dest=${1:-/opt/popa3d}
if [ -x "$dest/usr/sbin/popa3d" ]; then exit 0; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# apt-get download drops privileges to _apt, which needs to write here.
chmod 777 "$work"
(cd "$work" && apt-get download popa3d >/dev/null)
mkdir -p "$dest"
dpkg -x "$work"/popa3d_*.deb "$dest"
test -x "$dest/usr/sbin/popa3d"
