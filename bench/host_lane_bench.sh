#!/usr/bin/env bash
# Crowds against the road to the crypto lane, the lane and the memory of the
# requests under way.
#  1. SERVERS servers (100) each digest DIGEST_MIB (8) MiB with GOST R
#     34.11-94 in a loop, one connection each (bodies of twice that in
#     hex); once every server has been answered, the bank opens a session
#     and digests a byte, then a mebibyte, REPEAT (5) times. Prints the
#     bank's waits (median and longest, beside their targets: under 1 s and
#     2 s) and the worker's peak memory.
#  1b. LARGE servers (20) each digest LARGE_MIB (74) MiB in a loop: jobs
#     that hold about 224 MiB (the body mapped from its file, its text and
#     its bytes), two of which fit the bound on the requests' memory; the
#     bank digests a mebibyte (a job of 3 MiB), REPEAT times. Prints its
#     waits and how many of the crowd's jobs ended meanwhile; the script
#     ends with status 1 when that is more than the large jobs that may be
#     under way at once (its job waited for more than those under way when
#     it came).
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
#     (SERVERS=100 DIGEST_MIB=8 REPEAT=5 LARGE=20 LARGE_MIB=74 NAMED=6
#      NAMED_MIB=500 SLOW=16 SLOW_MIB=64 SLOW_RATE=8M)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$repo/build}")
servers=${SERVERS:-100}
digest_mib=${DIGEST_MIB:-8}
repeat=${REPEAT:-5}
named=${NAMED:-6}
named_mib=${NAMED_MIB:-500}

# shellcheck source=bench/host_bench_setup.sh
. "$repo/bench/host_bench_setup.sh"

crowd_pids=()
stop_crowd() {
  if ((${#crowd_pids[@]} > 0)); then
    {
      for pid in "${crowd_pids[@]}"; do kill -KILL -- "-$pid" || true; done
      wait "${crowd_pids[@]}" || true
    } 2>/dev/null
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

# A digest body of the given MiB of random data, as hex, without its end.
digest_head() {  # mib file
  head -c "$(($1 * 1024 * 1024))" /dev/urandom >"$work/digest.bin"
  {
    printf '{"params":{"algorithmOid":"1.2.643.2.2.9","data":"'
    od -An -v -tx1 "$work/digest.bin" | tr -d ' \n'
    printf '"}'
  } >"$2"
  rm -f "$work/digest.bin"
}

# count servers looping digests of the head's body, from origins named by
# prefix, one connection each; returns once every one has been answered.
start_crowd() {  # count prefix head
  for s in $(seq "$1"); do
    local origin="https://$2$s.example"
    printf ',"sessionId":"%s"}' "$(session_of "$origin")" >"$work/$2-tail-$s.json"
    setsid bash -c "while :; do cat '$3' '$work/$2-tail-$s.json' |
      curl -sk --max-time 900 -o /dev/null -w '%{http_code}\n' -H 'Origin: $origin' \
        -H 'Content-Type: application/json' --data-binary @- '$url/v1/digest' \
        >>'$work/answers-$2-$s'; done" &
    crowd_pids+=($!)
  done
  for s in $(seq "$1"); do
    until grep -q 200 "$work/answers-$2-$s" 2>/dev/null; do sleep 0.2; done
  done
}
crowd_answered() {  # prefix -> the crowd's answers so far
  cat "$work"/answers-"$1"-* | grep -c 200 || true
}

# The bank's digest body of a byte, and of a mebibyte, in session $1.
bank_body() {  # session size -> file
  if [[ $2 == byte ]]; then
    printf '{"params":{"algorithmOid":"1.2.643.2.2.9","data":"00"},"sessionId":"%s"}' "$1" \
      >"$work/bank.json"
  else
    cat "$work/bank-mib-head.json" >"$work/bank.json"
    printf ',"sessionId":"%s"}' "$1" >>"$work/bank.json"
  fi
  echo "$work/bank.json"
}
bank_digest() {  # size -> seconds
  curl -sk --max-time 900 -o /dev/null -w '%{time_total}\n' -H 'Origin: https://bank.example' \
    -H 'Content-Type: application/json' \
    --data-binary @"$(bank_body "$(session_of "https://bank.example")" "$1")" "$url/v1/digest"
}
digest_head 1 "$work/bank-mib-head.json"
below() { awk -v a="$1" -v b="$2" 'BEGIN {print (a < b) ? "met" : "missed"}'; }

# 1. The digest crowd.
digest_head "$digest_mib" "$work/digest-head.json"
reset_peak
start_crowd "$servers" crowd "$work/digest-head.json"
byte_waits=() mib_waits=()
for _ in $(seq "$repeat"); do
  byte_waits+=("$(bank_digest byte)")
  mib_waits+=("$(bank_digest mib)")
done
crowd_peak=$(peak_mib)
answered=$(crowd_answered crowd)
stop_crowd
byte_median=$(printf '%s\n' "${byte_waits[@]}" | median)
mib_median=$(printf '%s\n' "${mib_waits[@]}" | median)
printf 'digest crowd: %s servers x %s MiB in a loop (%s digests answered)\n' "$servers" "$digest_mib" "$answered"
printf '  bank /digest of a byte (s): median %s (target under 1: %s), longest %s\n' \
  "$byte_median" "$(below "$byte_median" 1)" "$(printf '%s\n' "${byte_waits[@]}" | longest)"
printf '  bank /digest of a MiB (s): median %s (target under 2: %s), longest %s\n' \
  "$mib_median" "$(below "$mib_median" 2)" "$(printf '%s\n' "${mib_waits[@]}" | longest)"
printf '  worker peak %s MiB\n' "$crowd_peak"

# 1b. Large jobs: the bank's job of 3 MiB beside them.
large=${LARGE:-20}
large_mib=${LARGE_MIB:-74}
# The bound of the requests' memory less the eighth kept for small ones,
# over what one job holds (its text twice its bytes, the body mapped).
under_way=$((448 / (3 * large_mib)))
((under_way >= 1)) || under_way=1
digest_head "$large_mib" "$work/large-head.json"
start_crowd "$large" large "$work/large-head.json"
large_waits=() overtaken=0 most_ended=0
for _ in $(seq "$repeat"); do
  before=$(crowd_answered large)
  large_waits+=("$(bank_digest mib)")
  ended=$(($(crowd_answered large) - before))
  ((ended > most_ended)) && most_ended=$ended
  ((ended > under_way)) && overtaken=$((overtaken + 1))
done
stop_crowd
rm -f "$work/large-head.json"
printf 'large jobs: %s servers x %s MiB in a loop (jobs of ~%s MiB; %s fit at once)\n' \
  "$large" "$large_mib" "$((3 * large_mib))" "$under_way"
printf '  bank /digest of a MiB (s): median %s, longest %s; crowd jobs ended meanwhile: at most %s\n' \
  "$(printf '%s\n' "${large_waits[@]}" | median)" "$(printf '%s\n' "${large_waits[@]}" | longest)" \
  "$most_ended"
if ((overtaken > 0)); then
  echo "host_lane_bench.sh: the bank's job waited for more than the large jobs under way ($overtaken of $repeat)" >&2
  lane_failed=1
fi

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
exit "${lane_failed:-0}"
