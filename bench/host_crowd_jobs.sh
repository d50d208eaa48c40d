# shellcheck shell=bash disable=SC2154
# Crowds of servers that loop digests through the staged host, and the
# bank's requests beside them; sourced after host_bench_setup.sh (work and
# url set). The caller's EXIT trap runs stop_crowd before cleanup.

median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
longest() { sort -g | tail -1; }

session_of() {  # origin -> session id
  curl -sk --max-time 60 -H "Origin: $1" -d '{"params":{}}' "$url/v1/session/open" |
    sed -n 's/.*"sessionId":"\([0-9A-Fa-f]*\)".*/\1/p'
}

# A digest body of the given KiB of random data, as hex, without its end.
digest_head() {  # kib file
  head -c "$(($1 * 1024))" /dev/urandom >"$work/digest.bin"
  {
    printf '{"params":{"algorithmOid":"1.2.643.2.2.9","data":"'
    od -An -v -tx1 "$work/digest.bin" | tr -d ' \n'
    printf '"}'
  } >"$2"
  rm -f "$work/digest.bin"
}

# The large requests under way at once: the bound of the requests' memory
# less the eighth kept for small ones, over what a digest of the given KiB
# holds (its text twice its bytes, the body mapped).
under_way_of() {  # kib
  local fit=$((448 * 1024 / (3 * $1)))
  echo $((fit >= 1 ? fit : 1))
}

# Posts a digest head closed by its tail (the server's session) for origin,
# streamed from the files: a hundred bodies of 148 MiB held in the clients'
# memory would not fit the machine. Its length is given, so that curl sends
# it as it is, not in chunks. Prints the answer's HTTP status.
post_digest() {  # origin head tail [answer-file]
  local size=$(($(stat -c %s "$2") + $(stat -c %s "$3")))
  cat "$2" "$3" | curl -sk --max-time 1800 -o "${4:-/dev/null}" -w '%{http_code}\n' -X POST -T - \
    -H "Content-Length: $size" -H 'Transfer-Encoding:' -H 'Expect:' -H "Origin: $1" \
    -H 'Content-Type: application/json' "$url/v1/digest"
}
export -f post_digest
export url

crowd_pids=()
stop_crowd() {
  if ((${#crowd_pids[@]} > 0)); then
    # bash reports each killed job on its standard error as it reaps it,
    # under whichever command it runs then: the whole group is kept quiet.
    {
      for pid in "${crowd_pids[@]}"; do kill -KILL -- "-$pid" || true; done
      wait "${crowd_pids[@]}" || true
    } 2>/dev/null
    crowd_pids=()
  fi
}

# A server's tail: its own session, opened in its origin.
tail_of() {  # origin file
  printf ',"sessionId":"%s"}' "$(session_of "$1")" >"$2"
}

# count servers looping digests of the head's body, from origins named by
# prefix, one connection each; returns once every one has been answered.
start_crowd() {  # count prefix head
  for s in $(seq "$1"); do
    local origin="https://$2$s.example"
    tail_of "$origin" "$work/$2-tail-$s.json"
    setsid bash -c "while :; do post_digest '$origin' '$3' '$work/$2-tail-$s.json' \
      >>'$work/answers-$2-$s'; done" &
    crowd_pids+=($!)
  done
  for s in $(seq "$1"); do
    until grep -q 200 "$work/answers-$2-$s" 2>/dev/null; do sleep 0.2; done
  done
}
crowd_answered() {  # prefix -> the crowd's answers so far
  cat "$work"/answers-"$1"-* 2>/dev/null | grep -c 200 || true
}

# The bank's request of the given body, from origin; its answer is kept in
# bank-answer.json for bank_refused.
bank_post() {  # origin route body-file -> seconds
  curl -sk --max-time 1800 -o "$work/bank-answer.json" -w '%{time_total}\n' -H "Origin: $1" \
    -H 'Content-Type: application/json' --data-binary @"$3" "$url$2"
}
# Whether an answer file holds a result: every JSON reply has a "result"
# member, null beside an "error" when the request was refused or failed.
has_result() {  # answer-file
  grep -q '"result"' "$1" 2>/dev/null && ! grep -q '"error"' "$1"
}
bank_refused() {  # true when the bank's last answer was no result
  ! has_result "$work/bank-answer.json"
}

# The bank's digest of a byte, or of a mebibyte (a job of 3 MiB), in a
# session of its origin (https://bank.example unless named).
digest_head 1024 "$work/bank-mib-head.json"
bank_digest() {  # byte|mib [origin] -> seconds
  local origin=${2:-https://bank.example} session
  session=$(session_of "$origin")
  if [[ $1 == byte ]]; then
    printf '{"params":{"algorithmOid":"1.2.643.2.2.9","data":"00"},"sessionId":"%s"}' \
      "$session" >"$work/bank.json"
  else
    cat "$work/bank-mib-head.json" >"$work/bank.json"
    printf ',"sessionId":"%s"}' "$session" >>"$work/bank.json"
  fi
  bank_post "$origin" /v1/digest "$work/bank.json"
}
