#!/usr/bin/env bash
# Crowds against the road to the crypto lane, the lane and the memory of the
# requests under way.
#  1. SERVERS servers (100) each digest DIGEST_MIB (8) MiB with GOST R
#     34.11-94 in a loop, one connection each (bodies of twice that in
#     hex); once every server has been answered, the bank opens a session
#     and digests a byte, then a mebibyte, REPEAT (5) times. Prints the
#     bank's waits (median and longest, beside their targets: under 1 s and
#     2 s) and the worker's peak memory; a missed target, or a digest of the
#     bank's refused, ends the script with status 1.
#  1b. LARGE servers (20) each digest LARGE_KIB (76288, 74.5 MiB) in a
#     loop: jobs that hold about 224 MiB (the body mapped from its file, its
#     text and its bytes), two of which fit the bound on the requests'
#     memory with less than the bank's job left beside them; a bank
#     the host has not seen digests a mebibyte (a job of 3 MiB, its first
#     large request), then again, REPEAT times in all. Prints its first
#     wait, the later ones' median and longest, and how many of the crowd's
#     jobs ended meanwhile.
#  1c. GENERAL_CROWDS servers (20, then 100) each digest LARGE_KIB in a
#     loop; the bank asks "/info" with 2 MiB of text it does not read (a
#     general request whose job holds 3 MiB), REPEAT times. Prints the same.
#     In 1b and 1c the bank waits for at most one job of each crowd server
#     (each holds one, under way or waiting, as the bank comes) and none
#     that came after it: the script ends with status 1 when the bank was
#     refused, or when more crowd jobs ended meanwhile than the crowd's
#     servers and those under way at once, with as many again for answers
#     counted as the bank's went out or came back.
#  2. NAMED requests (6) of NAMED_MIB (500) MiB from one origin name their
#     command in the body (a digest, with no session); the bank asks "/info"
#     over and over until they are answered. Prints the bank's waits, the
#     named requests' time and the worker's peak memory; the script ends
#     with status 1 when a named request was not answered or an ask of the
#     bank's not answered with a result.
#  3. SLOW signature bodies (16) of SLOW_MIB (64) MiB of hex, each sent at
#     SLOW_RATE (8M) per second in a session of its page (documents the
#     host keeps as they arrive, within the bound on the requests' memory);
#     the bank asks "/info" meanwhile. Prints the bank's waits and the
#     worker's peak memory beside what the documents would hold together;
#     the script ends with status 1 when a body was not answered or an ask
#     of the bank's not answered with a result.
#
#   host_lane_bench.sh [BUILD_DIR]
#     (SERVERS=100 DIGEST_MIB=8 REPEAT=5 LARGE=20 LARGE_KIB=76288
#      GENERAL_CROWDS="20 100" NAMED=6 NAMED_MIB=500 SLOW=16 SLOW_MIB=64
#      SLOW_RATE=8M; ROADS="1 1b 1c 2 3" plays only the roads named)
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

# shellcheck source=bench/host_crowd_jobs.sh
. "$repo/bench/host_crowd_jobs.sh"
trap 'stop_crowd; cleanup' EXIT
roads=${ROADS:-1 1b 1c 2 3}
road() { [[ " $roads " == *" $1 "* ]]; }

worker=$(nginx_worker)
peak_mib() { awk '$1 == "VmHWM:" {printf "%.0f", $2 / 1024}' "/proc/$worker/status"; }
reset_peak() { echo 5 >"/proc/$worker/clear_refs"; }

# The bank asks "/info" over and over while the given clients run; their
# exit statuses do not matter (their answers are looked at). Counts the
# asks not answered with a result in info_unanswered.
ask_info_while() {
  info_waits=() info_unanswered=0
  while kill -0 "$@" 2>/dev/null; do
    info_waits+=("$(curl -sk --max-time 900 -o "$work/info-answer.json" -w '%{time_total}\n' \
      -H 'Origin: https://bank.example' -d '{"params":{}}' "$url/v1/info")")
    has_result "$work/info-answer.json" || info_unanswered=$((info_unanswered + 1))
    sleep 0.1
  done
  wait "$@" || true
}
# Fails the bench when a request of the road's clients (answer files) got no
# answer of the dispatcher's (the server refused it, or it was cut off or
# timed out; what the library says does not matter: the named requests name
# no session, the slow signatures' session has no key), or the bank's "/info"
# was not answered with a result meanwhile.
answers_check() {  # what answer-file...
  local what=$1 file unanswered=0
  shift
  for file in "$@"; do
    grep -q '"result"' "$file" 2>/dev/null || unanswered=$((unanswered + 1))
  done
  if ((unanswered > 0)); then
    echo "host_lane_bench.sh: $unanswered of $# $what were not answered" >&2
    lane_failed=1
  fi
  if ((info_unanswered > 0)); then
    echo "host_lane_bench.sh: $info_unanswered of ${#info_waits[@]} asks of the bank's beside the $what were not answered with a result" >&2
    lane_failed=1
  fi
}
info_waits_summary() {
  printf 'median %s, longest %s (%s asks)' "$(printf '%s\n' "${info_waits[@]}" | median)" \
    "$(printf '%s\n' "${info_waits[@]}" | longest)" "${#info_waits[@]}"
}
# Says whether a wait met its target; a miss fails the bench as a whole, so
# that a script or a session reading only the exit status sees it.
below() {
  if awk -v a="$1" -v b="$2" 'BEGIN {exit !(a < b)}'; then
    echo met
  else
    echo missed
    echo "host_lane_bench.sh: a wait of $1 s missed its target of under $2 s" >&2
    touch "$work/missed"
  fi
}

# 1. The digest crowd.
if road 1; then
  digest_head "$((digest_mib * 1024))" "$work/digest-head.json"
  reset_peak
  start_crowd "$servers" crowd "$work/digest-head.json"
  byte_waits=() mib_waits=() refused=0
  for _ in $(seq "$repeat"); do
    byte_waits+=("$(bank_digest byte)")
    bank_refused && refused=$((refused + 1))
    mib_waits+=("$(bank_digest mib)")
    bank_refused && refused=$((refused + 1))
  done
  crowd_peak=$(peak_mib)
  answered=$(crowd_answered crowd)
  stop_crowd
  rm -f "$work/digest-head.json"
  byte_median=$(printf '%s\n' "${byte_waits[@]}" | median)
  mib_median=$(printf '%s\n' "${mib_waits[@]}" | median)
  printf 'digest crowd: %s servers x %s MiB in a loop (%s digests answered)\n' "$servers" "$digest_mib" "$answered"
  printf '  bank /digest of a byte (s): median %s (target under 1: %s), longest %s\n' \
    "$byte_median" "$(below "$byte_median" 1)" "$(printf '%s\n' "${byte_waits[@]}" | longest)"
  printf '  bank /digest of a MiB (s): median %s (target under 2: %s), longest %s\n' \
    "$mib_median" "$(below "$mib_median" 2)" "$(printf '%s\n' "${mib_waits[@]}" | longest)"
  printf '  worker peak %s MiB\n' "$crowd_peak"
  if ((refused > 0)); then
    echo "host_lane_bench.sh: the bank's digest was refused beside $servers servers ($refused of $((2 * repeat)))" >&2
    lane_failed=1
  fi
fi

large=${LARGE:-20}
large_kib=${LARGE_KIB:-76288}
under_way=$(under_way_of "$large_kib")
if road 1b || road 1c; then
  digest_head "$large_kib" "$work/large-head.json"
fi

# The bank's request (a route and a body, from an origin) REPEAT times
# beside a crowd of the given prefix already looping: its waits, the first
# apart, and the crowd's jobs that ended meanwhile. A try fails when the
# bank was refused, or when more ended than one job of each crowd server
# (each holds one, under way or waiting, as the bank comes) and those under
# way, with as many again for the answers counted as the bank's went out or
# came back.
bank_beside() {  # crowd-count prefix origin route body-file|digest
  local bound=$(($1 + 2 * under_way)) before ended
  bank_waits=() most_ended=0 first_ended=0 overtaken=0 refused=0
  for try in $(seq "$repeat"); do
    before=$(crowd_answered "$2")
    if [[ $5 == digest ]]; then
      bank_waits+=("$(bank_digest mib "$3")")
    else
      bank_waits+=("$(bank_post "$3" "$4" "$5")")
    fi
    ended=$(($(crowd_answered "$2") - before))
    bank_refused && refused=$((refused + 1))
    ((try == 1)) && first_ended=$ended
    ((ended > most_ended)) && most_ended=$ended
    ((ended > bound)) && overtaken=$((overtaken + 1))
  done
  stop_crowd
}
bank_beside_summary() {  # what
  local later=("${bank_waits[@]:1}")
  ((${#later[@]} > 0)) || later=("${bank_waits[0]}")
  printf '  bank %s (s): first %s (%s crowd jobs ended), then median %s, longest %s; crowd jobs ended meanwhile: at most %s\n' \
    "$1" "${bank_waits[0]}" "$first_ended" "$(printf '%s\n' "${later[@]}" | median)" \
    "$(printf '%s\n' "${later[@]}" | longest)" "$most_ended"
}
bank_beside_check() {  # crowd-count
  if ((refused > 0)); then
    echo "host_lane_bench.sh: the bank was refused beside $1 servers ($refused of $repeat)" >&2
    lane_failed=1
  fi
  if ((overtaken > 0)); then
    echo "host_lane_bench.sh: the bank waited for more than one job of each of $1 servers and those under way ($overtaken of $repeat)" >&2
    lane_failed=1
  fi
}

# 1b. Large jobs: the first large request of a bank the host has not seen,
# a job of 3 MiB, beside them.
if road 1b; then
  start_crowd "$large" large "$work/large-head.json"
  bank_beside "$large" large https://firstbank.example /v1/digest digest
  printf 'large jobs: %s servers x %s KiB in a loop (jobs of ~%s MiB; %s fit at once)\n' \
    "$large" "$large_kib" "$((3 * large_kib / 1024))" "$under_way"
  bank_beside_summary '/digest of a MiB'
  bank_beside_check "$large"
fi

# 1c. A large general request beside crowds looping large crypto jobs:
# "/info" with 2 MiB of text it does not read, a job of 3 MiB as the bank's
# digest of a mebibyte.
if road 1c; then
  {
    printf '{"params":{"pad":"'
    (yes 0123456789ABCDEF | tr -d '\n' | head -c "$((2 * 1024 * 1024))") || true
    printf '"}}'
  } >"$work/general.json"
  for crowd in ${GENERAL_CROWDS:-20 100}; do
    start_crowd "$crowd" "general$crowd-" "$work/large-head.json"
    bank_beside "$crowd" "general$crowd-" https://bank.example /v1/info "$work/general.json"
    printf 'general beside crypto: %s servers x %s KiB in a loop (jobs of ~%s MiB; %s fit at once)\n' \
      "$crowd" "$large_kib" "$((3 * large_kib / 1024))" "$under_way"
    bank_beside_summary '/info of 2 MiB'
    bank_beside_check "$crowd"
  done
fi
rm -f "$work/large-head.json"

# 2. Body-named requests.
if road 2; then
  {
    printf '{"id":148,"params":{"algorithmOid":"1.2.643.2.2.9","data":"'
    (yes 0123456789ABCDEF | tr -d '\n' | head -c "$((named_mib * 1024 * 1024))") || true
    printf '"},"sessionId":"00"}'
  } >"$work/named.json"
  reset_peak
  start=$(date +%s.%N)
  named_pids=()
  for n in $(seq "$named"); do
    curl -sk --max-time 900 -o "$work/named-answer-$n.json" -H 'Origin: https://named.example' \
      -H 'Content-Type: application/json' --data-binary @"$work/named.json" "$url/" &
    named_pids+=($!)
  done
  ask_info_while "${named_pids[@]}"
  named_seconds=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}')
  printf 'body-named: %s x %s MiB from one origin, answered in %s s\n' "$named" "$named_mib" "$named_seconds"
  printf '  bank /info (s): %s; worker peak %s MiB\n' "$(info_waits_summary)" "$(peak_mib)"
  answers_check "body-named requests" "$work"/named-answer-*.json
  rm -f "$work/named.json" "$work"/named-answer-*.json
fi

# 3. Slow signature bodies of pages' own sessions.
if road 3; then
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
  for n in $(seq "$slow"); do
    curl -sk --max-time 900 -o "$work/slow-answer-$n.json" --limit-rate "$slow_rate" -H 'Origin: https://slow.example' \
      -H 'Content-Type: application/json' --data-binary @"$work/slow.json" "$url/v1/key/sign" &
    slow_pids+=($!)
  done
  ask_info_while "${slow_pids[@]}"
  printf 'slow bodies: %s x %s MiB at %s/s, kept as they came would hold %s MiB\n' \
    "$slow" "$slow_mib" "$slow_rate" "$((slow * slow_mib / 2))"
  printf '  bank /info (s): %s; worker peak %s MiB (%s before)\n' "$(info_waits_summary)" \
    "$(peak_mib)" "$before"
  answers_check "slow signatures" "$work"/slow-answer-*.json
  rm -f "$work/slow.json" "$work"/slow-answer-*.json
fi
[[ -e $work/missed ]] && lane_failed=1
exit "${lane_failed:-0}"
