#!/usr/bin/env bash
# A crowd whose clients leave: SERVERS servers (17) each open a chooser on a
# private display and queue 63 more behind it, then every client closes its
# connection. Prints the worker's connections while the crowd stands and
# after it left, how long the worker took to give them back, and the bank's
# waits for "/info", "/session/open" and "/digest" right after the crowd
# left (each the median of REPEAT runs).
#
# Then WINDOWS servers (300) each open a chooser and keep it: prints the
# bank's waits beside them, the worker's threads and the dialog programs
# standing.
#
#   host_crowd_bench.sh [BUILD_DIR]    (SERVERS=17 REPEAT=5 WINDOWS=300)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$repo/build}")
servers=${SERVERS:-17}
repeat=${REPEAT:-5}
windows=${WINDOWS:-300}

display_number=""
for candidate in $(shuf -i 200-899 -n 50); do
  if [[ ! -e "/tmp/.X11-unix/X$candidate" && ! -e "/tmp/.X$candidate-lock" ]]; then
    display_number=$candidate
    break
  fi
done
Xvfb ":$display_number" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY=":$display_number" NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY
for _ in $(seq 100); do
  [[ -e "/tmp/.X11-unix/X$display_number" ]] && break
  sleep 0.1
done

# The shipped library: its choosers stand on the display until answered.
bench_signer_library="$build/signer/libQUOLTSigner.so"
# shellcheck source=bench/host_bench_setup.sh
. "$repo/bench/host_bench_setup.sh"
trap 'cleanup; kill "$xvfb_pid" 2>/dev/null || true' EXIT

held() {
  ss -Htn state established state close-wait "( sport = :$port )" | wc -l
}

median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

bank_wait() {  # route params-json session -> seconds
  curl -sk --max-time 600 -o /dev/null -w '%{time_total}\n' -H 'Origin: https://bank.example' \
    -d "{\"params\":$2,\"sessionId\":\"$3\"}" "$url$1"
}

session_of() {  # origin -> session id
  curl -sk --max-time 10 -H "Origin: $1" -d '{"params":{}}' "$url/v1/session/open" |
    sed -n 's/.*"sessionId":"\([0-9A-Fa-f]*\)".*/\1/p'
}

baseline=$(held)
info_waits=() open_waits=() digest_waits=() give_back=()
standing=0
for _ in $(seq "$repeat"); do
  clients=()
  for s in $(seq "$servers"); do
    origin="https://crowd$s.example"
    session=$(session_of "$origin")
    config="$work/crowd-$s.curl"
    {
      printf 'insecure\nsilent\nurl = "%s"\nheader = "Origin: %s"\n' "$url/v1/gui/select_file" "$origin"
      printf 'data = "{\\"params\\":{},\\"sessionId\\":\\"%s\\"}"\noutput = "/dev/null"\n' "$session"
      for _ in $(seq 63); do
        printf 'next\ninsecure\nsilent\nurl = "%s"\nheader = "Origin: %s"\n' "$url/v1/gui/select_file" "$origin"
        printf 'data = "{\\"params\\":{},\\"sessionId\\":\\"%s\\"}"\noutput = "/dev/null"\n' "$session"
      done
    } >"$config"
    curl --parallel --parallel-max 64 -K "$config" >/dev/null 2>&1 &
    clients+=($!)
  done
  # The crowd stands once its requests hold their connections.
  for _ in $(seq 200); do
    (($(held) >= baseline + servers * 8)) && break
    sleep 0.05
  done
  standing=$(held)
  start=$(date +%s.%N)
  kill -KILL "${clients[@]}" 2>/dev/null || true
  wait "${clients[@]}" 2>/dev/null || true
  for _ in $(seq 2000); do
    (($(held) <= baseline)) && break
    sleep 0.01
  done
  give_back+=("$(echo "$(date +%s.%N) - $start" | bc)")
  bank=$(session_of "https://bank.example")
  info_waits+=("$(bank_wait /v1/info '{}' "$bank")")
  open_waits+=("$(bank_wait /v1/session/open '{}' "")")
  digest_waits+=("$(bank_wait /v1/digest '{"algorithmOid":"1.2.643.2.2.9","data":"616263"}' "$bank")")
done

printf 'crowd: %s servers x 64 choosers, clients gone; %s runs\n' "$servers" "$repeat"
printf '  worker connections: %s before, %s while the crowd stood, %s after\n' \
  "$baseline" "$standing" "$(held)"
printf '  connections given back in (s, median): %s\n' "$(printf '%s\n' "${give_back[@]}" | median)"
printf '  bank waits (s, median): /info %s  /session/open %s  /digest %s\n' \
  "$(printf '%s\n' "${info_waits[@]}" | median)" "$(printf '%s\n' "${open_waits[@]}" | median)" \
  "$(printf '%s\n' "${digest_waits[@]}" | median)"

worker=$(pgrep -P "$server_pid" | head -1)
threads() { awk '$1 == "Threads:" {print $2}' "/proc/$worker/status"; }
threads_before=$(threads)
standing_clients=()
for s in $(seq "$windows"); do
  origin="https://window$s.example"
  session=$(session_of "$origin")
  curl -sk --max-time 600 -o /dev/null -H "Origin: $origin" \
    -d "{\"params\":{},\"sessionId\":\"$session\"}" "$url/v1/gui/select_file" &
  standing_clients+=($!)
done
for _ in $(seq 200); do
  (($(pgrep -c quolt-dialogs || true) >= 16)) && break
  sleep 0.05
done
bank=$(session_of "https://bank.example")
info=$(bank_wait /v1/info '{}' "$bank")
opened=$(bank_wait /v1/session/open '{}' "")
digest=$(bank_wait /v1/digest '{"algorithmOid":"1.2.643.2.2.9","data":"616263"}' "$bank")
printf 'windows: %s servers with a chooser each, clients staying\n' "$windows"
printf '  dialog programs standing: %s; worker threads: %s before, %s beside them\n' \
  "$(pgrep -c quolt-dialogs || true)" "$threads_before" "$(threads)"
printf '  bank waits (s): /info %s  /session/open %s  /digest %s\n' "$info" "$opened" "$digest"
{ kill -KILL "${standing_clients[@]}"; wait "${standing_clients[@]}"; } 2>/dev/null || true
