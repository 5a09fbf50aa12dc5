#!/usr/bin/env bash
# Makes a certificate authority for one test, and a server certificate it
# signs for 127.0.0.1 and localhost, valid for a day: DIR/ca.pem,
# DIR/server.pem and DIR/server.key. RSA keys: Wine's Schannel now and then
# refused ("signature not valid") a sound chain signed with P-256 keys.
#
#   tests/make_test_ca.sh DIR
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 \
  -subj "/CN=quorvane test authority" -keyout ca.key -out ca.pem 2>/dev/null
openssl req -newkey rsa:2048 -nodes \
  -subj "/CN=localhost" -keyout server.key -out server.csr 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' >server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 \
  -extfile server.ext -out server.pem 2>/dev/null
