#!/bin/sh
# Unpacks Debian's Courier POP3 server and its authentication daemon into
# /opt/courier (or $1) for the end-to-end tests. Not installed as packages:
# they conflict with dovecot-pop3d. The compiled-in paths (/etc/courier,
# /run/courier, /usr/lib/courier-authlib) are bound to the instance's own
# folders in a private mount namespace (courier.sh); here only their empty
# mount points are made.
set -eu
dest=${1:-/opt/courier}
mkdir -p /etc/courier /run/courier /usr/lib/courier-authlib
if [ -x "$dest/usr/lib/courier/courier/courierpop3d" ]; then exit 0; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# apt-get download drops privileges to _apt, which needs to write here.
chmod 777 "$work"
(cd "$work" && apt-get download courier-pop courier-base courier-authdaemon courier-authlib \
  courier-authlib-userdb libcourier-unicode4 libidn12 libltdl7 libgamin0 >/dev/null)
mkdir -p "$dest"
for deb in "$work"/*.deb; do dpkg -x "$deb" "$dest"; done
test -x "$dest/usr/lib/courier/courier/courierpop3d"
