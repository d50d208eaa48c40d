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
# Then new servers without end: every NEWCOMER_EVERY (0.2) s a server of a
# new name digests LARGE_KIB (76288) once (a job of about 224 MiB), beside
# LARGE (20) servers digesting as much in a loop; the bank digests a
# mebibyte (a job of 3 MiB) again as soon as each is answered, NEWCOMER_TRIES
# (8) times, asking again at once when its place is pushed out (it keeps its
# turn). Prints each wait from its first ask, the crowd's jobs that ended
# meanwhile, the newcomers waiting as the bank asked and how often the
# bank's place was pushed out. The bank waits for at most one job
# of each server that had work as it came, and for none that came after
# it: the script ends with status 1 when the bank was refused, when a
# newcomer that came after the bank's job was answered before it, or when
# more crowd jobs ended than the looping servers, the newcomers waiting as
# it asked and those under way at once, with as many again for answers
# counted as the bank's went out or came back. Newcomers pause while the
# folder of the host's bodies has under NEWCOMER_DISK_SPARE_GIB (16) free.
#
#   host_crowd_bench.sh [BUILD_DIR]    (SERVERS=17 REPEAT=5 WINDOWS=300
#     LARGE=20 LARGE_KIB=76288 NEWCOMER_EVERY=0.2 NEWCOMER_TRIES=8;
#     ROADS="leaving windows newcomers" plays only the roads named)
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
# shellcheck source=bench/host_crowd_jobs.sh
. "$repo/bench/host_crowd_jobs.sh"
trap 'stop_crowd; cleanup; kill "$xvfb_pid" 2>/dev/null || true' EXIT
roads=${ROADS:-leaving windows newcomers}
road() { [[ " $roads " == *" $1 "* ]]; }

held() {
  ss -Htn state established state close-wait "( sport = :$port )" | wc -l
}

bank_wait() {  # route params-json session -> seconds
  curl -sk --max-time 600 -o /dev/null -w '%{time_total}\n' -H 'Origin: https://bank.example' \
    -d "{\"params\":$2,\"sessionId\":\"$3\"}" "$url$1"
}

# The crowd whose clients leave.
if road leaving; then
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
fi

# Windows nobody answers end after a second, so that the desktop turns
# over while the crowd asks again; the worker reads the setting as it
# starts, so it is started anew.
if road windows; then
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
    crowd_failed=1
  fi
  if ((ended > asked_beside)); then
    echo "host_crowd_bench.sh: the bank's chooser waited for more windows than stood or waited when it asked" >&2
    crowd_failed=1
  fi
fi

# New servers without end beside a crowd looping large jobs. Each newcomer
# writes "start end answered" (answered 1 for a result) once it is
# answered; start is taken as its body goes out, after its session opened.
# Run by a bash of its own, below.
# shellcheck disable=SC2317
newcomers() {  # head every spare-kib
  local n=0
  while :; do
    while (($(df --output=avail -k "$work" | tail -1) < $3)); do
      echo >>"$work/newcomers-paused"
      sleep 0.2
    done
    n=$((n + 1))
    (
      origin="https://new$n.example"
      tail_of "$origin" "$work/new-tail-$n.json"
      start=$(date +%s.%N)
      echo "$start" >>"$work/newcomers-started"
      post_digest "$origin" "$1" "$work/new-tail-$n.json" "$work/new-answer-$n.json" >/dev/null
      answered=0
      has_result "$work/new-answer-$n.json" && answered=1
      echo "$start $(date +%s.%N) $answered" >>"$work/newcomers-ended"
      rm -f "$work/new-tail-$n.json" "$work/new-answer-$n.json"
    ) &
    sleep "$2"
  done
}
if road newcomers; then
  large=${LARGE:-20}
  large_kib=${LARGE_KIB:-76288}
  every=${NEWCOMER_EVERY:-0.2}
  tries=${NEWCOMER_TRIES:-8}
  under_way=$(under_way_of "$large_kib")
  digest_head "$large_kib" "$work/large-head.json"
  start_crowd "$large" large "$work/large-head.json"
  export -f newcomers session_of tail_of has_result
  export work
  touch "$work/newcomers-started" "$work/newcomers-ended" "$work/newcomers-paused"
  setsid bash -c 'newcomers "$@"' newcomers "$work/large-head.json" "$every" \
    "$((${NEWCOMER_DISK_SPARE_GIB:-16} * 1024 * 1024))" &
  crowd_pids+=($!)
  printf 'newcomers: a new server every %s s with a job of ~%s MiB, beside %s servers looping them (%s fit at once)\n' \
    "$every" "$((3 * large_kib / 1024))" "$large" "$under_way"
  for try in $(seq "$tries"); do
    before=$(crowd_answered large)
    asked=$(date +%s.%N)
    # Newcomers that went out before the bank asked and were not answered.
    waiting=$(awk -v t="$asked" '$1 < t' "$work/newcomers-started" | wc -l)
    waiting=$((waiting - $(awk -v t="$asked" '$2 < t' "$work/newcomers-ended" | wc -l)))
    # A place pushed out keeps its server's turn: the bank asks again at
    # once, as a page does, and its wait runs on.
    pushed=0
    while :; do
      own=$(bank_digest mib) || own=failed
      grep -q 'QS-006019\|Слишком много запросов' "$work/bank-answer.json" || break
      pushed=$((pushed + 1))
      ((pushed < 100)) || break
    done
    answered=$(date +%s.%N)
    wait_s=$(awk -v a="$asked" -v b="$answered" 'BEGIN {printf "%.3f", b - a}')
    looping=$(($(crowd_answered large) - before))
    newcomers_ended=$(awk -v a="$asked" -v b="$answered" '$2 >= a && $2 <= b' \
      "$work/newcomers-ended" | wc -l)
    overtook=$(awk -v a="$asked" -v b="$answered" '$1 > a && $2 <= b && $3 == 1' \
      "$work/newcomers-ended" | wc -l)
    ended=$((looping + newcomers_ended))
    bound=$((large + waiting + 2 * under_way))
    printf '  bank /digest of a MiB, try %s (s): %s (its last post %s); crowd jobs ended meanwhile: %s (%s looping, %s newcomers; %s newcomers waited as it asked); newcomers that came after it and went before: %s; pushed out %s times\n' \
      "$try" "$wait_s" "$own" "$ended" "$looping" "$newcomers_ended" "$waiting" "$overtook" "$pushed"
    if bank_refused; then
      echo "host_crowd_bench.sh: the bank's job was refused beside newcomers (try $try): $(head -c 300 "$work/bank-answer.json")" >&2
      crowd_failed=1
    fi
    if ((overtook > 0)); then
      echo "host_crowd_bench.sh: $overtook newcomers that came after the bank's job went before it (try $try)" >&2
      crowd_failed=1
    fi
    if ((ended > bound)); then
      echo "host_crowd_bench.sh: the bank's job waited for more than one job of each server that had work as it came (try $try)" >&2
      crowd_failed=1
    fi
  done
  stop_crowd
  printf '  newcomers: %s went out, %s answered with a result, %s with an error; paused for disk %s s\n' \
    "$(wc -l <"$work/newcomers-started")" "$(awk '$3 == 1' "$work/newcomers-ended" | wc -l)" \
    "$(awk '$3 == 0' "$work/newcomers-ended" | wc -l)" \
    "$(awk 'END {printf "%.1f", NR * 0.2}' "$work/newcomers-paused")"
  rm -f "$work/large-head.json"
fi
exit "${crowd_failed:-0}"
