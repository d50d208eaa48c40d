#!/usr/bin/env bash
# Crowds against the crypto lane and the memory of the requests under way.
#  1. SERVERS servers (120) each digest DIGEST_MIB (8) MiB with GOST R
#     34.11-94 in a loop; once every server has been answered, the bank
#     opens a session and digests a byte, REPEAT (5) times. Prints the
#     bank's waits (median and longest) and the worker's peak memory.
#  2. NAMED requests (6) of NAMED_MIB (500) MiB from one origin name their
#     command in the body (a digest, with no session); the bank asks "/info"
#     over and over until they are answered. Prints the bank's waits, the
#     named requests' time and the worker's peak memory.
#  3. SLOW signature bodies (16) of SLOW_MIB (64) MiB of hex, each sent at
#     SLOW_RATE (8M) per second in a session of its page (documents the
#     host keeps as they arrive, within the bound on the requests' memory);
#     the bank asks "/info" meanwhile. Prints the bank's waits and the
#     worker's peak memory beside what the documents would hold together.
#
#   host_lane_bench.sh [BUILD_DIR]
#     (SERVERS=120 DIGEST_MIB=8 REPEAT=5 NAMED=6 NAMED_MIB=500 SLOW=16
#      SLOW_MIB=64 SLOW_RATE=8M)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$repo/build}")
servers=${SERVERS:-120}
digest_mib=${DIGEST_MIB:-8}
repeat=${REPEAT:-5}
named=${NAMED:-6}
named_mib=${NAMED_MIB:-500}

# shellcheck source=bench/host_bench_setup.sh
. "$repo/bench/host_bench_setup.sh"

crowd_pids=()
stop_crowd() {
  if ((${#crowd_pids[@]} > 0)); then
    for pid in "${crowd_pids[@]}"; do kill -KILL -- "-$pid" 2>/dev/null || true; done
    wait "${crowd_pids[@]}" 2>/dev/null || true
    crowd_pids=()
  fi
}
trap 'stop_crowd; cleanup' EXIT

worker=$(nginx_worker)
peak_mib() { awk '$1 == "VmHWM:" {printf "%.0f", $2 / 1024}' "/proc/$worker/status"; }
reset_peak() { echo 5 >"/proc/$worker/clear_refs"; }
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
longest() { sort -g | tail -1; }

# The bank asks "/info" over and over while the given clients run; their
# exit statuses do not matter.
ask_info_while() {
  info_waits=()
  while kill -0 "$@" 2>/dev/null; do
    info_waits+=("$(curl -sk --max-time 900 -o /dev/null -w '%{time_total}\n' \
      -H 'Origin: https://bank.example' -d '{"params":{}}' "$url/v1/info")")
    sleep 0.1
  done
  wait "$@" || true
}
info_waits_summary() {
  printf 'median %s, longest %s (%s asks)' "$(printf '%s\n' "${info_waits[@]}" | median)" \
    "$(printf '%s\n' "${info_waits[@]}" | longest)" "${#info_waits[@]}"
}

session_of() {  # origin -> session id
  curl -sk --max-time 60 -H "Origin: $1" -d '{"params":{}}' "$url/v1/session/open" |
    sed -n 's/.*"sessionId":"\([0-9A-Fa-f]*\)".*/\1/p'
}

# 1. The digest crowd.
head -c "$((digest_mib * 1024 * 1024))" /dev/urandom >"$work/digest.bin"
{
  printf '{"params":{"algorithmOid":"1.2.643.2.2.9","data":"'
  od -An -v -tx1 "$work/digest.bin" | tr -d ' \n'
  printf '"}'
} >"$work/digest-head.json"
rm -f "$work/digest.bin"
for s in $(seq "$servers"); do
  origin="https://crowd$s.example"
  printf ',"sessionId":"%s"}' "$(session_of "$origin")" >"$work/digest-tail-$s.json"
  setsid bash -c "while :; do cat '$work/digest-head.json' '$work/digest-tail-$s.json' |
    curl -sk --max-time 900 -o /dev/null -w '%{http_code}\n' -H 'Origin: $origin' \
      -H 'Content-Type: application/json' --data-binary @- '$url/v1/digest' \
      >>'$work/answers-$s'; done" &
  crowd_pids+=($!)
done
reset_peak
for s in $(seq "$servers"); do
  until grep -q 200 "$work/answers-$s" 2>/dev/null; do sleep 0.2; done
done
bank_waits=()
for _ in $(seq "$repeat"); do
  bank=$(session_of "https://bank.example")
  bank_waits+=("$(curl -sk --max-time 900 -o /dev/null -w '%{time_total}\n' \
    -H 'Origin: https://bank.example' \
    -d "{\"params\":{\"algorithmOid\":\"1.2.643.2.2.9\",\"data\":\"00\"},\"sessionId\":\"$bank\"}" \
    "$url/v1/digest")")
done
crowd_peak=$(peak_mib)
answered=$(cat "$work"/answers-* | grep -c 200 || true)
stop_crowd
printf 'digest crowd: %s servers x %s MiB in a loop (%s digests answered)\n' "$servers" "$digest_mib" "$answered"
printf '  bank /digest of a byte (s): median %s, longest %s; worker peak %s MiB\n' \
  "$(printf '%s\n' "${bank_waits[@]}" | median)" "$(printf '%s\n' "${bank_waits[@]}" | longest)" \
  "$crowd_peak"

# 2. Body-named requests.
{
  printf '{"id":148,"params":{"algorithmOid":"1.2.643.2.2.9","data":"'
  (yes 0123456789ABCDEF | tr -d '\n' | head -c "$((named_mib * 1024 * 1024))") || true
  printf '"},"sessionId":"00"}'
} >"$work/named.json"
reset_peak
start=$(date +%s.%N)
named_pids=()
for _ in $(seq "$named"); do
  curl -sk --max-time 900 -o /dev/null -H 'Origin: https://named.example' \
    -H 'Content-Type: application/json' --data-binary @"$work/named.json" "$url/" &
  named_pids+=($!)
done
ask_info_while "${named_pids[@]}"
named_seconds=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}')
printf 'body-named: %s x %s MiB from one origin, answered in %s s\n' "$named" "$named_mib" "$named_seconds"
printf '  bank /info (s): %s; worker peak %s MiB\n' "$(info_waits_summary)" "$(peak_mib)"
rm -f "$work/named.json"

# 3. Slow signature bodies of pages' own sessions.
slow=${SLOW:-16}
slow_mib=${SLOW_MIB:-64}
slow_rate=${SLOW_RATE:-8M}
{
  printf '{"sessionId":"%s","params":{"dataForSign":"' "$(session_of "https://slow.example")"
  (yes 0123456789ABCDEF | tr -d '\n' | head -c "$((slow_mib * 1024 * 1024))") || true
  printf '"}}'
} >"$work/slow.json"
reset_peak
before=$(awk '$1 == "VmRSS:" {printf "%.0f", $2 / 1024}' "/proc/$worker/status")
slow_pids=()
for _ in $(seq "$slow"); do
  curl -sk --max-time 900 -o /dev/null --limit-rate "$slow_rate" -H 'Origin: https://slow.example' \
    -H 'Content-Type: application/json' --data-binary @"$work/slow.json" "$url/v1/key/sign" &
  slow_pids+=($!)
done
ask_info_while "${slow_pids[@]}"
printf 'slow bodies: %s x %s MiB at %s/s, kept as they came would hold %s MiB\n' \
  "$slow" "$slow_mib" "$slow_rate" "$((slow * slow_mib / 2))"
printf '  bank /info (s): %s; worker peak %s MiB (%s before)\n' "$(info_waits_summary)" \
  "$(peak_mib)" "$before"
rm -f "$work/slow.json"
