#!/usr/bin/env bash
# make run: stages the host folder from the build, starts the host on
# 127.0.0.1 with a free port and stays until it ends (Ctrl+C stops it).
#
#   run-host.sh [BUILD_DIR]
#   run-host.sh --check [BUILD_DIR]   only says whether the host already runs
#                                     (exit 1), before make run builds
#
# HOST_DIR=folder makes that folder the host folder of this user (the
# setting the host and the signing library read it from); without it the
# host folder is the one already set, by default
# "$XDG_DATA_HOME/QUOLT/QUOLT Signer Host".
set -euo pipefail

check_only=false
if [[ "${1:-}" == --check ]]; then
  check_only=true
  shift
fi

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${1:-$repo/build}")
folder_tool="$build/host/tools/qs-host-folder"

if $check_only; then
  if [[ -n "${HOST_DIR:-}" ]]; then
    host=$(realpath -m "$HOST_DIR")
  elif [[ -x "$folder_tool" ]]; then
    host=$("$folder_tool")
  else
    exit 0 # nothing built yet: no host of this build can run
  fi
elif [[ -n "${HOST_DIR:-}" ]]; then
  host=$("$folder_tool" --set "$(realpath -m "$HOST_DIR")")
  echo "Host folder set to: $host"
else
  host=$("$folder_tool")
fi

# The master "nginx.pid" names, when it runs.
running_master() {
  local pid
  pid=$(cat "$host/nginx.pid" 2>/dev/null || true)
  [[ -n "$pid" && "$(cat "/proc/$pid/comm" 2>/dev/null || true)" == QUOLTSignerHost ]] &&
    echo "$pid"
}

# The control panel of this host folder, when it runs: it starts the host
# again whenever it sees it stop.
panel_runs() {
  local pid
  for pid in $(pgrep -x QSHControlPanel 2>/dev/null || true); do
    [[ "$(readlink "/proc/$pid/exe" 2>/dev/null || true)" == "$host/QSHControlPanel" ]] && return 0
  done
  return 1
}

panel_note() {
  if panel_runs; then
    echo "The control panel runs and starts the host again when it stops. To stop both:" >&2
    echo "  '$host/QSHControlPanel' --quit; cd '$host' && ./QUOLTSignerHost -s quit" >&2
  fi
}

# What the control panel last did to the host since this script started it,
# as the panel writes it into the host's log ("<date> <time> [notice]: what"):
# "server stop" (its Stop, after which it starts nothing), "change log level"
# (a restart), or nothing.
panel_deed() {
  [[ -n "${watch_from:-}" ]] || return 0
  awk -v from="$watch_from" '
    ($1 " " $2) >= from && / \[notice\]: (server stop|server start|retry to start server|change log level)$/ {
      deed = $0; sub(/.*\[notice\]: /, "", deed)
    }
    END { print deed }' logs/error.log 2>/dev/null || true
}

# The panel's button that starts the host, as the panel labels it in the
# user's language: the registry's "Language" value "1033" is English, any
# other value or none Russian.
run_button() {
  local language
  language=$(python3 - "${XDG_CONFIG_HOME:-$HOME/.config}/quolt/registry.json" <<'PY' 2>/dev/null || true
import json
import sys

try:
    with open(sys.argv[1], encoding="utf-8") as registry:
        keys = json.load(registry)
except (OSError, ValueError):
    sys.exit()
for key, values in keys.items() if isinstance(keys, dict) else []:
    if key.lower() == "software\\quolt\\quolt signer host" and isinstance(values, dict):
        for name, value in values.items():
            if name.lower() == "language" and isinstance(value, str):
                print(value)
PY
  )
  if [[ $language == 1033 ]]; then
    echo "Run"
  else
    echo "Запустить"
  fi
}

# Who stopped the host, when this script did not.
stopped_note() {
  case "$(panel_deed)" in
    "server stop")
      echo "The control panel stopped the host; it starts it again only when asked: its \"$(run_button)\", or make run."
      ;;
    "change log level")
      echo "The control panel restarts the host with its new log level; the host runs on without make run."
      panel_note
      ;;
    *)
      echo "The host has stopped."
      panel_note
      ;;
  esac
}

if running=$(running_master); then
  echo "The host already runs from \"$host\" (process $running)." >&2
  echo "Stop it with: cd '$host' && ./QUOLTSignerHost -s quit" >&2
  panel_note
  exit 1
fi
if $check_only; then
  exit 0
fi

echo "Staging the host folder..."
bash "$repo/scripts/stage-host.sh" "$build" "$host"
bash "$repo/scripts/install-desktop-entries.sh" "$host"
cd "$host"

conf=conf/nginx.conf
listen_re='listen 127\.0\.0\.1:[0-9]{4}'
port_of_conf() { grep -oE "$listen_re" "$conf" | head -n1 | grep -oE '[0-9]{4}$'; }
set_port() { sed -i -E "0,/$listen_re/s//listen 127.0.0.1:$1/" "$conf"; }
port_is_free() { ! ss -Htln "sport = :$1" | grep -q .; }

# Who listens on the port, as far as this user may see it.
holder_of() {
  local users
  users=$(ss -Htlnp "sport = :$1" 2>/dev/null | grep -oE 'users:\(\("[^"]*",pid=[0-9]+' | head -n1 || true)
  if [[ -n "$users" ]]; then
    local name=${users#users:((\"}
    name=${name%%\"*}
    echo "\"$name\" (process ${users##*pid=})"
  else
    echo "another program"
  fi
}

tried=" "
# The first free one of the range the control panel uses, else any free
# four-digit port; none tried before.
next_free_port() {
  local candidate
  for candidate in $(seq 1111 1211) $(shuf -i 2000-9999 -n 200); do
    if [[ "$tried" != *" $candidate "* ]] && port_is_free "$candidate"; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}

# Moves the folder to another port, saying why; ends when there is none.
move_port() {
  local from=$1 why=$2 to
  tried+="$from "
  if ! to=$(next_free_port); then
    echo "Port $from $why, and no other free port was found. Stop that program, or free a port, and run again." >&2
    exit 1
  fi
  echo "Port $from $why; the host takes port $to instead."
  set_port "$to"
  port=$to
}

# Ctrl+C (or TERM) stops the host and waits until it has answered what it
# was doing: a window it shows closes, its request gets an error.
stop_host() {
  local code=${1:-0}
  trap - INT TERM
  if [[ -n "$(running_master)" ]]; then
    echo
    echo "Stopping the host..."
    ./QUOLTSignerHost -s quit >/dev/null 2>&1 || true
    for _ in $(seq 300); do
      [[ -z "$(running_master)" && ! -f nginx.pid.oldbin ]] && break
      sleep 0.1
    done
  fi
  echo "The host has stopped."
  panel_note
  exit "$code"
}
trap stop_host INT TERM

start_output=$(mktemp)
trap 'rm -f "$start_output"' EXIT

port=$(port_of_conf)
echo "Starting the host..."
# The panel's log lines from here on are about the host this script starts.
watch_from=$(date '+%Y/%m/%d %T')
started=false
for _ in 1 2 3 4 5; do
  if ! port_is_free "$port"; then
    move_port "$port" "is taken by $(holder_of "$port")"
  fi
  # The host runs in the background (nginx's binary upgrade, by which it
  # updates itself, needs that); this script follows its master through
  # "nginx.pid", which names the new one after an update.
  if ./QUOLTSignerHost >"$start_output" 2>&1; then
    started=true
    break
  fi
  if grep -q 'Address already in use' "$start_output"; then
    move_port "$port" "was taken by $(holder_of "$port") while the host started"
    continue
  fi
  cat "$start_output" >&2
  echo "The host did not start; its log is $host/logs/error.log" >&2
  exit 1
done
if ! $started; then
  echo "The host found no port to serve on; see $host/logs/error.log" >&2
  exit 1
fi

url="https://127.0.0.1:$port"
cert="$host/conf/quolt-server.crt"
# For pasting into a shell: in single quotes, with those inside escaped.
quoted() { printf "'%s'" "${1//\'/\'\\\'\'}"; }
serves=false
for _ in $(seq 150); do
  if [[ -n "$(running_master)" ]] && curl -s -o /dev/null --max-time 2 --cacert "$cert" "$url/"; then
    serves=true
    break
  fi
  sleep 0.1
done
if ! $serves; then
  echo "The host started but does not answer at $url/; its log is $host/logs/error.log" >&2
  stop_host 1
fi

cat <<INFO

QUOLT Signer Host: $url/   (folder: $host)
Try it (opens a session):

  curl --cacert '$cert' -H 'Origin: https://example.org' -d '{"params":{}}' $url/v1/session/open

For the README's road to a first signature, paste into its terminal:

  URL=$url
  CERT=$(quoted "$cert")
  HOST=$(quoted "$host")

Stop with Ctrl+C, or from another terminal: cd '$host' && ./QUOLTSignerHost -s quit

INFO

while [[ -n "$(running_master)" || -f nginx.pid.oldbin ]]; do
  sleep 1 &
  wait $!
done
stopped_note
