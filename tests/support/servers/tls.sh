#!/bin/sh
# Makes a throwaway CA and a server certificate for the loopback addresses
# the test servers use, plus a second, unrelated CA that trusts nothing here.
#
#   tls.sh DIR    writes DIR/ca.pem, DIR/server.pem, DIR/server.key, DIR/other-ca.pem,
#                 and DIR/elsewhere.pem and .key: signed by the CA, but for
#                 another name than any test server's
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
quiet() { "$@" >/dev/null 2>&1 || { echo "tls.sh: failed: $*" >&2; exit 1; }; }

quiet openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=pop3 e2e test CA" \
  -keyout ca.key -out ca.pem -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign
quiet openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout server.key -out server.csr
cat >server.ext <<EXT
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:127.0.0.2, IP:127.0.0.3, IP:127.0.0.4, IP:127.0.0.5, IP:127.0.0.6, IP:127.0.0.7, IP:127.0.0.8, IP:127.0.0.10, IP:127.0.0.11, IP:127.0.0.12, IP:127.0.0.13, IP:127.0.0.14, IP:127.0.0.15, IP:127.0.0.16, IP:127.0.0.17, IP:127.0.0.31
EXT
quiet openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile server.ext -out server.pem
quiet openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=unrelated CA" \
  -keyout other-ca.key -out other-ca.pem
quiet openssl req -newkey rsa:2048 -nodes -subj "/CN=elsewhere.example" -keyout elsewhere.key -out elsewhere.csr
printf '%s\n' 'basicConstraints = CA:FALSE' 'extendedKeyUsage = serverAuth' \
  'subjectAltName = DNS:elsewhere.example' >elsewhere.ext
quiet openssl x509 -req -in elsewhere.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile elsewhere.ext -out elsewhere.pem
# Dovecot reads the key as root, but keep it from others all the same.
chmod 600 server.key ca.key other-ca.key elsewhere.key
chmod 644 ca.pem server.pem other-ca.pem elsewhere.pem
