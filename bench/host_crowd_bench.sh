#!/usr/bin/env bash
# A crowd whose clients leave: SERVERS servers (17) each open a chooser on a
# private display and queue 63 more behind it, then every client closes its
# connection. Prints the worker's connections while the crowd stands and
# after it left, how long the worker took to give them back, and the bank's
# waits for "/info", "/session/open" and "/digest" right after the crowd
# left (each the median of REPEAT runs).
#
# Then WINDOWS servers (300) each open a chooser and ask again as soon as it
# ends, windows ending unanswered after a second ("PromptAnswerTime"):
# prints the bank's waits beside them, the worker's threads and the dialog
# programs standing, and how long the bank's own chooser waited to be shown
# and for how many of the crowd's windows. The script ends with status 1
# when those were more than the windows that stood or waited when the bank
# asked (in window times, more than those over the desktop's bound of 16).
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
  {
    kill -KILL "${clients[@]}" || true
    wait "${clients[@]}" || true
  } 2>/dev/null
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

# Windows nobody answers end after a second, so that the desktop turns
# over while the crowd asks again; the worker reads the setting as it
# starts, so it is started anew.
python3 - "$XDG_CONFIG_HOME/quolt/registry.json" <<'PY'
import json
import sys

key = "Software\\QUOLT\\QUOLT Signer Host"
with open(sys.argv[1], encoding="utf-8") as registry:
    keys = json.load(registry)
keys.setdefault(key, {})["PromptAnswerTime"] = "1"
with open(sys.argv[1], "w", encoding="utf-8") as registry:
    json.dump(keys, registry)
PY
old_worker=$(pgrep -P "$server_pid" | head -1)
kill -HUP "$server_pid"
for _ in $(seq 200); do
  worker=$(pgrep -P "$server_pid" | grep -vx "$old_worker" | head -1 || true)
  [[ -n "$worker" ]] && ! kill -0 "$old_worker" 2>/dev/null && break
  sleep 0.05
done
threads() { awk '$1 == "Threads:" {print $2}' "/proc/$worker/status"; }
threads_before=$(threads)
window_baseline=$(held)
standing_clients=()
for s in $(seq "$windows"); do
  origin="https://window$s.example"
  session=$(session_of "$origin")
  setsid bash -c "while :; do curl -sk --max-time 600 -o /dev/null -w '%{http_code}\n' \
    -H 'Origin: $origin' -d '{\"params\":{},\"sessionId\":\"$session\"}' \
    '$url/v1/gui/select_file' >>'$work/windows-$s'; done" &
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
windows_ended() { cat "$work"/windows-* 2>/dev/null | grep -c 200 || true; }
# The bank's chooser: the crowd's choosers that stood or waited as it asked
# (their connections), and the crowd's windows that ended until it showed.
asked_beside=$(($(held) - window_baseline))
ended_before=$(windows_ended)
start=$(date +%s.%N)
curl -sk --max-time 600 -o "$work/bank-chooser.json" -H 'Origin: https://bank.example' \
  -d "{\"params\":{\"title\":\"Bank chooser\"},\"sessionId\":\"$bank\"}" \
  "$url/v1/gui/select_file" &
bank_chooser=$!
# Its window shows, stands its second unanswered and ends: the wait to be
# shown is all but that second, and of the crowd's windows that ended, up
# to the desktop's 16 ended beside it in that second.
wait "$bank_chooser" 2>/dev/null || true
shown=$(echo "$(date +%s.%N) - $start - 1" | bc)
ended=$(($(windows_ended) - ended_before))
ended=$((ended > 16 ? ended - 16 : 0))
printf 'windows: %s servers with a chooser each, asking again as each ends\n' "$windows"
printf '  dialog programs standing: %s; worker threads: %s before, %s beside them\n' \
  "$(pgrep -c quolt-dialogs || true)" "$threads_before" "$(threads)"
printf '  bank waits (s): /info %s  /session/open %s  /digest %s\n' "$info" "$opened" "$digest"
printf '  bank chooser shown after %s s, %s crowd windows ended meanwhile (%s stood or waited as it asked)\n' \
  "$shown" "$ended" "$asked_beside"
# bash reports each killed job on its standard error as it reaps it, under
# whichever command it runs then: the whole group is kept quiet.
{
  for pid in "${standing_clients[@]}"; do kill -KILL -- "-$pid" || true; done
  wait "${standing_clients[@]}" || true
} 2>/dev/null
if grep -q '"error"' "$work/bank-chooser.json"; then
  echo "host_crowd_bench.sh: the bank's chooser was refused: $(cat "$work/bank-chooser.json")" >&2
  exit 1
fi
if ((ended > asked_beside)); then
  echo "host_crowd_bench.sh: the bank's chooser waited for more windows than stood or waited when it asked" >&2
  exit 1
fi
