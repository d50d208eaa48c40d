#!/usr/bin/env bash
# Test certificates for the panel's HTTPS client: a trusted root, an
# intermediate and a leaf for 127.0.0.1 whose caIssuers URIs lead through the
# issuer server on the given port; and a leaf of an untrusted root whose URI
# serves that root. Usage: make_test_pki.sh <folder> <issuer port>
set -euo pipefail
dir=$1
port=$2
cd "$dir"
base="http://127.0.0.1:$port"

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1.key" 2>/dev/null; }

ca_ext() {
  printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n'
  [[ -n ${1:-} ]] && printf 'authorityInfoAccess=caIssuers;URI:%s\n' "$1"
  true
}
leaf_ext() {
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\nauthorityKeyIdentifier=keyid\n'
  printf 'authorityInfoAccess=caIssuers;URI:%s\n' "$1"
}

root() {
  key "$1"
  openssl req -x509 -new -key "$1.key" -subj "/CN=$2" -days 30 -out "$1.crt" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -addext subjectKeyIdentifier=hash 2>/dev/null
  openssl x509 -in "$1.crt" -outform DER -out "$1.cer"
}

issue() {  # name subject issuer extension-text
  key "$1"
  openssl req -new -key "$1.key" -subj "/CN=$2" -out "$1.csr" 2>/dev/null
  printf '%s' "$4" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$3.crt" -CAkey "$3.key" -CAcreateserial -days 30 \
    -extfile "$1.ext" -out "$1.crt" 2>/dev/null
  openssl x509 -in "$1.crt" -outform DER -out "$1.cer"
}

root root "QUOLT Test Root"
issue inter "QUOLT Test Intermediate" root "$(ca_ext "$base/root.cer")"
issue leaf "127.0.0.1" inter "$(leaf_ext "$base/inter.cer")"
root evilroot "Untrusted Root"
issue evilleaf "127.0.0.1" evilroot "$(leaf_ext "$base/evilroot.cer")"
cp root.crt trusted.pem
