#!/usr/bin/env bash
# Peak memory of the host's worker while it installs an update of 32 MiB:
# the archive arrives as 64 MiB of hex in a JSON body and is decoded,
# checked, unpacked and written. The worker's VmHWM is read from /proc
# right after the reply (it ends itself a second later); the target is
# less than 6 times the archive's size.
#
#   update_bench.sh [BUILD_DIR]
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$repo/build}")
size_mib=32

work=$(mktemp -d "${TMPDIR:-/tmp}/quolt-update-bench-XXXXXX")
host="$work/host"
cleanup() {
  if [[ -f "$host/nginx.pid" ]]; then
    (cd "$host" && ./QUOLTSignerHost -s quit >/dev/null 2>&1) || true
    sleep 1
  fi
  rm -rf "$work"
}
trap cleanup EXIT

export HOME="$work/home" XDG_CONFIG_HOME="$work/config"
unset XDG_DATA_HOME
mkdir -p "$HOME"
"$build/host/tools/qs-host-folder" --set "$host" >/dev/null

port=""
for candidate in $(shuf -i 2000-9999 -n 200); do
  if ! ss -Htln "sport = :$candidate" | grep -q .; then port=$candidate; break; fi
done
SIGNER_LIBRARY="$build/host/integration/test_signer/libQUOLTSigner.so" \
  bash "$repo/scripts/stage-host.sh" "$build" "$host" "$port"

# The signing key and its certificate, as the deployment supplies it.
openssl req -x509 -newkey rsa:4096 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
  -days 2 -subj /CN=update-signing 2>/dev/null
openssl x509 -in "$work/cert.pem" -outform DER -out "$host/conf/update_signing.cer"

# A stand-in control panel, which the update ends and starts again; it ends
# by itself.
printf '#!/bin/sh\nsleep 30\n' >"$host/QSHControlPanel"
chmod 0755 "$host/QSHControlPanel"

# An archive of incompressible data, stored, and its signature.
mkdir -p "$work/update"
head -c $((size_mib << 20)) /dev/urandom >"$work/update/payload.bin"
(cd "$work/update" && zip -q -0 -X "$work/update.zip" payload.bin)
openssl cms -sign -binary -md sha256 -outform DER -in "$work/update.zip" \
  -signer "$work/cert.pem" -inkey "$work/key.pem" -out "$work/update.p7"
python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
archive = open(work + "/update.zip", "rb").read()
sign = open(work + "/update.p7", "rb").read()
with open(work + "/body.json", "w") as out:
    json.dump({"params": {"archive": archive.hex(), "sign": sign.hex()}}, out)
PY

(cd "$host" && ./QUOLTSignerHost)
url="https://127.0.0.1:$port"
for _ in $(seq 100); do
  curl -sk --max-time 1 -o /dev/null "$url/" && break
  sleep 0.1
done
master=$(cat "$host/nginx.pid")
worker=$(ps -o pid= --ppid "$master" | head -n1 | tr -d ' ')

reply=$(curl -sk --max-time 120 -H 'Origin: unit-http' -H 'Content-Type: application/json' \
  --data-binary @"$work/body.json" "$url/v1/update")
peak_kib=$(awk '/^VmHWM:/ {print $2}' "/proc/$worker/status")
if [[ "$reply" == *'"error"'* ]]; then
  echo "update_bench.sh: the update failed: $reply" >&2
  exit 1
fi
archive_kib=$(($(stat -c %s "$work/update.zip") / 1024))
echo "== update_bench.sh (archive of $size_mib MiB, body $(($(stat -c %s "$work/body.json") >> 20)) MiB)"
awk -v p="$peak_kib" -v a="$archive_kib" \
  'BEGIN { printf "worker peak memory: %.1f MiB = %.2f x the archive (target < 6)\n", p / 1024, p / a }'
