#!/usr/bin/env bash
# make run: stages the host folder from the build, starts the host on
# 127.0.0.1 with a free port and stays until it ends (Ctrl+C stops it).
#
#   run-host.sh [BUILD_DIR]
#
# HOST_DIR=folder makes that folder the host folder of this user (the
# setting the host and the signing library read it from); without it the
# host folder is the one already set, by default
# "$XDG_DATA_HOME/QUOLT/QUOLT Signer Host".
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$repo/build}")
folder_tool="$build/host/tools/qs-host-folder"

if [[ -n "${HOST_DIR:-}" ]]; then
  host=$("$folder_tool" --set "$(realpath -m "$HOST_DIR")")
  echo "Host folder set to: $host"
else
  host=$("$folder_tool")
fi

if [[ -f "$host/nginx.pid" ]]; then
  running=$(cat "$host/nginx.pid" 2>/dev/null || true)
  if [[ -n "$running" && "$(cat "/proc/$running/comm" 2>/dev/null || true)" == QUOLTSignerHost ]]; then
    echo "The host already runs from \"$host\" (process $running)." >&2
    echo "Stop it with: cd '$host' && ./QUOLTSignerHost -s quit" >&2
    exit 1
  fi
fi

port_is_free() { ! ss -Htln "sport = :$1" | grep -q .; }

# The folder's own port when it is free, else the first free one of the
# range the control panel uses, else any free four-digit port.
port=""
current=$(grep -oE 'listen 127\.0\.0\.1:[0-9]{4}' "$host/conf/nginx.conf" 2>/dev/null |
  head -n1 | grep -oE '[0-9]{4}$' || true)
if [[ -n "$current" ]] && port_is_free "$current"; then
  port=$current
else
  for candidate in $(seq 1111 1211) $(shuf -i 2000-9999 -n 200); do
    if port_is_free "$candidate"; then
      port=$candidate
      break
    fi
  done
fi
if [[ -z "$port" ]]; then
  echo "No free port found." >&2
  exit 1
fi

bash "$repo/scripts/stage-host.sh" "$build" "$host" "$port"
bash "$repo/scripts/install-desktop-entries.sh" "$host"

url="https://127.0.0.1:$port"
cat <<INFO

QUOLT Signer Host: $url/   (folder: $host)
Try it (opens a session):

  curl --cacert '$host/conf/quolt-server.crt' -H 'Origin: https://example.org' -d '{"params":{}}' $url/v1/session/open

Stop with Ctrl+C, or from another terminal: cd '$host' && ./QUOLTSignerHost -s quit

INFO

cd "$host"
# The host runs in the background (nginx's binary upgrade, by which it
# updates itself, needs that); this script follows its master through
# "nginx.pid", which names the new one after an update, and stops it on
# Ctrl+C.
./QUOLTSignerHost
trap './QUOLTSignerHost -s quit; exit 0' INT TERM
master_alive() {
  local pid
  pid=$(cat nginx.pid 2>/dev/null || true)
  [[ -n "$pid" && "$(cat "/proc/$pid/comm" 2>/dev/null || true)" == QUOLTSignerHost ]]
}
for _ in $(seq 100); do
  master_alive && break
  sleep 0.1
done
while master_alive || [[ -f nginx.pid.oldbin ]]; do
  sleep 1 &
  wait $!
done
echo "The host has stopped."
