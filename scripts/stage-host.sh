#!/usr/bin/env bash
# Stages a host folder from a build tree: QUOLTSignerHost, the nginx module,
# the signing library with its dialog program and the Kamvo PKCS#11 module
# beside it, the control panel (when built) with its pictures and its UI
# description, the shipped nginx.conf (keeping the folder's port and log
# level when it already has one, or setting PORT) and, when missing, this
# installation's own TLS key and certificate for 127.0.0.1 and the local host
# name. The key is made here and never leaves the host folder. The bank's
# root certificate "conf/root_ca.cer", when missing, is a test root made for
# this installation.
#
#   stage-host.sh BUILD_DIR HOST_DIR [PORT]
#
# SIGNER_LIBRARY=path stages another signing library (tests use this).
# UPDATE_SIGNING_CERT=file (PEM or DER) installs the maker's update-signing
# certificate as "conf/update_signing.cer"; without one the host keeps the
# one it has, or refuses every update.
set -euo pipefail

build=$(realpath "$1")
host=$2
port=${3:-}
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
library=${SIGNER_LIBRARY:-$build/signer/libQUOLTSigner.so}

mkdir -p "$host/modules"
# The TLS key, the logs and the request bodies the server spools are the
# user's alone, also under a umask of 0 and in a folder staged before.
(umask 077 && mkdir -p "$host/conf" "$host/logs" "$host/tmp")
chmod 0700 "$host/conf" "$host/logs" "$host/tmp"

install -m 0755 "$build/host/startup/QUOLTSignerHost" "$host/QUOLTSignerHost.new"
mv -f "$host/QUOLTSignerHost.new" "$host/QUOLTSignerHost"
install -m 0644 "$build/host/nginx-module/ngx_http_QUOLTSigner_module.so" "$host/modules/.module.new"
mv -f "$host/modules/.module.new" "$host/modules/ngx_http_QUOLTSigner_module.so"
install -m 0644 "$library" "$host/.libQUOLTSigner.so.new"
mv -f "$host/.libQUOLTSigner.so.new" "$host/libQUOLTSigner.so"
# The Crypto-COM library (CCOM_VARIANT names the release, "ccom34" by
# default) and its entropy library, beside the signing library.
ccom_variant=${CCOM_VARIANT:-ccom34}
install -m 0644 "$build/standins/crypto-com/$ccom_variant/libccom.so" "$host/.libccom.so.new"
mv -f "$host/.libccom.so.new" "$host/libccom.so"
install -m 0644 "$build/standins/crypto-com/libscbrng.so" "$host/.libscbrng.so.new"
mv -f "$host/.libscbrng.so.new" "$host/libscbrng.so"
# Our MESSAGE-PRO library; its tokens answer only once configured in
# $XDG_CONFIG_HOME/quolt/mespro.json.
install -m 0644 "$build/signer/libmespro.so" "$host/.libmespro.so.new"
mv -f "$host/.libmespro.so.new" "$host/libmespro.so"
# Our software CSP; it answers only once configured in
# $XDG_CONFIG_HOME/quolt/capi.json.
install -m 0644 "$build/signer/libquolt-capi.so" "$host/.libquolt-capi.so.new"
mv -f "$host/.libquolt-capi.so.new" "$host/libquolt-capi.so"
# The Kamvo PKCS#11 module, which the signing library finds beside itself.
install -m 0644 "$build/pkcs11-module/libpkcs11-kamvo.so" "$host/.libpkcs11-kamvo.so.new"
mv -f "$host/.libpkcs11-kamvo.so.new" "$host/libpkcs11-kamvo.so"
install -m 0755 "$build/signer/quolt-dialogs" "$host/.quolt-dialogs.new"
mv -f "$host/.quolt-dialogs.new" "$host/quolt-dialogs"
# The control panel with its pictures, when the build has it.
if [[ -x "$build/panel/QSHControlPanel" ]]; then
  install -m 0755 "$build/panel/QSHControlPanel" "$host/.QSHControlPanel.new"
  mv -f "$host/.QSHControlPanel.new" "$host/QSHControlPanel"
  install -m 0755 "$build/panel/quolt-pac-runner" "$host/.quolt-pac-runner.new"
  mv -f "$host/.quolt-pac-runner.new" "$host/quolt-pac-runner"
  for picture in panel-icon.png panel-logo.png; do
    install -m 0644 "$repo/panel/resources/$picture" "$host/.$picture.new"
    mv -f "$host/.$picture.new" "$host/$picture"
  done
fi
# The control panel's UI description.
install -m 0644 "$repo/panel/resources/QSHControlPanel.json" "$host/.QSHControlPanel.json.new"
mv -f "$host/.QSHControlPanel.json.new" "$host/QSHControlPanel.json"

conf="$host/conf/nginx.conf"
shipped="$repo/host/conf/nginx.conf"
listen_re='listen 127\.0\.0\.1:[0-9]{4}'
level_re='^error_log logs/error\.log [^;]*;'
new="$conf.new"
cp "$shipped" "$new"
if [[ -f "$conf" ]]; then
  old_port=$(grep -oE "$listen_re" "$conf" | head -n1 | grep -oE '[0-9]{4}$' || true)
  old_level=$(grep -oE "$level_re" "$conf" | head -n1 || true)
  if [[ -n "$old_port" ]]; then
    sed -i -E "0,/$listen_re/s//listen 127.0.0.1:$old_port/" "$new"
  fi
  if [[ -n "$old_level" ]]; then
    # The pattern holds a slash: '%' delimits it, and the kept line is
    # escaped for the replacement, so no text of the old file reaches sed as
    # a command.
    kept=$(printf '%s' "$old_level" | sed -e 's/[\\&%]/\\&/g')
    sed -i -E "0,\\%$level_re%s%%$kept%" "$new"
  fi
fi
if [[ -n "$port" ]]; then
  if ! [[ "$port" =~ ^[0-9]{4}$ ]]; then
    echo "stage-host.sh: the port must have four digits (got '$port')" >&2
    exit 1
  fi
  sed -i -E "0,/$listen_re/s//listen 127.0.0.1:$port/" "$new"
fi
mv -f "$new" "$conf"

key="$host/conf/quolt-server.key"
cert="$host/conf/quolt-server.crt"
if [[ ! -s "$key" || ! -s "$cert" ]]; then
  name=$(hostname 2>/dev/null || echo localhost)
  umask 077
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$key.new" -out "$cert.new" -days 397 -subj "/CN=127.0.0.1" \
    -addext "subjectAltName=IP:127.0.0.1,DNS:$name" \
    -addext "extendedKeyUsage=serverAuth" -addext "basicConstraints=critical,CA:FALSE" \
    2>/dev/null
  chmod 0600 "$key.new"
  chmod 0644 "$cert.new"
  mv -f "$key.new" "$key"
  mv -f "$cert.new" "$cert"
fi

# "/pardiv/ca/find" and "/pardiv/ca/import" hand this certificate to the
# system's root store. A real installation ships the bank's own root; a
# staged one without it gets a root made here, whose key is dropped at once,
# so nothing can ever be issued under it.
root="$host/conf/root_ca.cer"
if [[ ! -s "$root" ]]; then
  work=$(mktemp -d)
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$work/root.key" -outform DER -out "$work/root.cer" -days 3650 \
    -subj "/CN=QUOLT Signer test root $(hostname 2>/dev/null || echo localhost)" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    2>/dev/null
  install -m 0644 "$work/root.cer" "$root.new"
  rm -rf "$work"
  mv -f "$root.new" "$root"
fi

if [[ -n "${UPDATE_SIGNING_CERT:-}" ]]; then
  signing="$host/conf/update_signing.cer"
  if ! openssl x509 -in "$UPDATE_SIGNING_CERT" -outform DER -out "$signing.new" 2>/dev/null &&
    ! openssl x509 -inform DER -in "$UPDATE_SIGNING_CERT" -outform DER -out "$signing.new" 2>/dev/null; then
    rm -f "$signing.new"
    echo "stage-host.sh: '$UPDATE_SIGNING_CERT' holds no certificate" >&2
    exit 1
  fi
  chmod 0644 "$signing.new"
  mv -f "$signing.new" "$signing"
fi
