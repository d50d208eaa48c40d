#!/usr/bin/env bash
# The host on the wire, against what nginx and the signing library reach on
# their own, over HTTPS with keep-alive connections, in one run:
#
#   p1, p16  nginx's own round trip through its thread pool on 1 and on 16
#            connections: GET of a small file from a location of the same
#            server that reads it on a thread pool of nginx's ("aio threads");
#   d        the library's raw rate for the same 1 KiB signature, transmit
#            called in-process through the same shared library by one
#            thread (key_sign_bench): signatures run one at a time anyway.
#            Shown beside it: the host's dispatcher over the same library in
#            process, from the request body to the reply text.
#
# and prints, each against its share of what is reachable:
#
#   POST /v1/key/sign (a detached CMS over 1 KiB with the fixture key)
#     on 1 connection   vs 0.8 x 1/(1/p1 + 1/d): one request at a time pays
#                       nginx's round trip and the signature one after the other;
#     on 16 connections vs 0.9 x min(p16, d);
#   POST /v1/session/ping on 16 connections vs 0.8 x p16;
#   the worker's CPU time per signature on 16 connections vs 1.3 x 1/d,
#   beside the floor under it: 1/d plus the worker's CPU per request of p16,
#   and split by thread: the event loop (the worker's main thread), the
#   thread that signed most (the crypto lane's), and all the others;
#   what nginx's event loop spends on the same POST answered in place
#   ("return 200" with a text of a reply's size) on 1 and on 16 connections,
#   and how often it went to sleep per request, beside how often the event
#   loop slept per signature: on 16 connections nginx answers in place
#   without ever sleeping, while a request that waits for a signature lets
#   the loop sleep, and each sleep costs the loop what the 1-connection run
#   shows beyond the 16-connection one. The floor with those sleeps is
#   1/d + in-place(16) + sleeps per signature x that cost of a sleep;
#   SERVERS servers (16) signing on 16 connections in turn, each with a
#   key-store file of its own (so the engine reloads a key at every turn),
#   vs 0.9 x the one server's rate on 16 connections.
#
# Every figure is the median of RUNS runs, the runs interleaved so that the
# load of the machine falls on all of them alike; each ratio is taken within
# a run, and the median of the runs' ratios is shown beside each run's.
#
#   host_bench.sh [BUILD_DIR]
#     (DURATION=5s RUNS=3 CONNECTIONS=16 THREADS=2 SERVERS=16 PROFILE=0)
#
# With PROFILE=1 the worker is recorded with `perf record -g` during the last
# run's signatures, and the shares of its samples spent handing memory back
# (madvise, munmap) and in page faults are printed.
#
# The benchmark runs nginx directly on a copy of the shipped configuration
# with the one static location added (the host itself would refuse a changed
# configuration); module, library and everything else are the staged ones.
# The library is the test copy that answers the key's password prompt from
# "prompt-answers.json" in the host folder.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$repo/build}")
duration=${DURATION:-5s}
runs=${RUNS:-3}
connections=${CONNECTIONS:-16}
threads=${THREADS:-2}
servers=${SERVERS:-16}
profile=${PROFILE:-0}
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# shellcheck source=bench/host_bench_setup.sh
. "$repo/bench/host_bench_setup.sh"
session=$(open_session '{}')

# Counts replies that are not 200 or carry an error (the library's refusals
# come with HTTP 200) and prints them when done.
count_failures='
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) failed = 0 end
function response(status, headers, body)
  if status ~= 200 or body:find("\"error\"", 1, true) then failed = failed + 1 end
end
function done(summary, latency, requests)
  local n = 0
  for _, thread in ipairs(threads) do n = n + thread:get("failed") end
  io.write("Failed replies: " .. n .. "\n")
end'

cat >"$work/ping.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"params":{},"sessionId":"$session"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Origin"] = "https://bench.example"
$count_failures
LUA

document=$(head -c 1024 /dev/urandom | od -An -v -tx1 | tr -d ' \n')
cat >"$work/sign.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"params":{"dataForSign":"$document","attached":false},"sessionId":"$sign_session"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Origin"] = "https://bench.example"
$count_failures
LUA

cat >"$work/static.lua" <<LUA
$count_failures
LUA

# SERVERS origins, each with a session that has a key-store file of its own
# (a copy of the fixture store in a folder of its own) and its key chosen.
# The library asks each session for the key's password once.
{
  printf '["fixture-2024"'
  for _ in $(seq "$servers"); do printf ',"fixture-2024"'; done
  printf ']'
} >"$host/prompt-answers.json"
server_entries=""
for s in $(seq "$servers"); do
  origin="https://bench$s.example"
  store=$("$build/bench/key_sign_bench" --prepare "$work/keys-$s" "$origin")
  server_session=$(open_session '{"isUMarv":false}' "$origin")
  call_for "$origin" "$server_session" /v1/keystores/current/set "{\"type\":1,\"id\":\"$store\"}"
  call_for "$origin" "$server_session" /v1/keys/current/set '{"keyAlias":"fixture-key"}'
  server_entries+="  {origin = \"$origin\", body = '{\"params\":{\"dataForSign\":\"$document\",\"attached\":false},\"sessionId\":\"$server_session\"}'},
"
done
# Each request goes to the next server; wrk's threads start apart.
cat >"$work/servers.lua" <<LUA
local servers = {
$server_entries}
local next_server = 0
local started = 0
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
function setup(thread)
  started = started + 1
  thread:set("first", started * 7)
end
function init(args) next_server = first or 0 end
function request()
  next_server = next_server + 1
  local server = servers[next_server % #servers + 1]
  wrk.headers["Origin"] = server.origin
  return wrk.format(nil, nil, nil, server.body)
end
$count_failures
LUA

run() {  # name connections path script -> requests/s
  local out wrk_threads=$threads
  ((wrk_threads > $2)) && wrk_threads=$2
  out=$(wrk -t"$wrk_threads" -c"$2" -d"$duration" --timeout 10s -s "$4" "$url$3")
  if grep -q "Non-2xx" <<<"$out"; then
    echo "host_bench.sh: $1 had non-2xx replies" >&2
  fi
  if grep -Eq "^Failed replies: [1-9]" <<<"$out"; then
    echo "host_bench.sh: $1: $(grep "^Failed replies" <<<"$out")" >&2
  fi
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}

raw_sign() {  # -> "transmit dispatch": signatures/s of one calling thread
  (cd "$build" && "$build/bench/key_sign_bench" --benchmark_format=json --benchmark_min_time=1 \
    --benchmark_filter='(BM_TransmitKeySign1KiB/real_time/threads:1|BM_DispatchKeySign1KiB/real_time)$') |
    awk -F'"' '
      $2 == "name" { name = $4 }
      $2 == "items_per_second" { sub(/.*: */, ""); rate[name] = $0 }
      END {
        print rate["BM_TransmitKeySign1KiB/real_time/threads:1"], rate["BM_DispatchKeySign1KiB/real_time"]
      }'
}

worker=$(pgrep -P "$server_pid" | head -1)
# The worker's CPU seconds so far, all its threads (utime + stime).
worker_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$worker/stat"
}
# CPU seconds of the worker per request of the run just ended.
per_request_cpu() {  # cpu-before requests/s
  awk -v before="$1" -v after="$(worker_cpu)" -v rate="$2" -v seconds="${duration%s}" \
    'BEGIN { print (after - before) / (rate * seconds) }'
}
# "tid ticks" for each thread of the worker (utime + stime).
thread_ticks() {
  local stat
  for stat in /proc/"$worker"/task/*/stat; do
    # The name in parentheses may hold spaces: fields count after it.
    sed 's/^\([0-9]*\) (.*) /\1 /' "$stat" 2>/dev/null | awk '{print $1, $13 + $14}'
  done
}
# CPU seconds per request of the run just ended of the event loop, of the
# thread that used most besides it, and of all other threads.
per_request_threads() {  # ticks-before-file requests/s
  thread_ticks | awk -v hz="$(getconf CLK_TCK)" -v rate="$2" -v seconds="${duration%s}" \
    -v loop="$worker" '
    NR == FNR { before[$1] = $2; next }
    {
      used = ($2 - before[$1]) / hz
      if ($1 == loop) { loop_used = used; next }
      others += used
      if (used > most) most = used
    }
    END {
      requests = rate * seconds
      print loop_used / requests, most / requests, (others - most) / requests
    }' "$1" -
}
# The times the event loop went to sleep so far.
loop_sleeps() {
  awk '/^voluntary_ctxt_switches:/ {print $2}' "/proc/$worker/task/$worker/status"
}
# The event loop's sleeps per request of the run just ended.
per_request_sleeps() {  # sleeps-before requests/s
  awk -v before="$1" -v now="$(loop_sleeps)" -v rate="$2" -v seconds="${duration%s}" \
    'BEGIN { print (now - before) / (rate * seconds) }'
}
# The signing request answered in place by nginx: requests/s, then the event
# loop's CPU seconds and sleeps per request.
in_place() {  # connections
  local sleeps rate loop_cpu
  thread_ticks >"$work/in-place-ticks"
  sleeps=$(loop_sleeps)
  rate=$(run "in place, $1 connections" "$1" /in-place "$work/sign.lua")
  read -r loop_cpu _ < <(per_request_threads "$work/in-place-ticks" "$rate")
  echo "$rate $loop_cpu $(per_request_sleeps "$sleeps" "$rate")"
}

perf_pid=""
start_profile() {
  perf record -q -g -o "$work/perf.data" -p "$worker" >/dev/null 2>&1 &
  perf_pid=$!
  sleep 0.5
}
stop_profile() {
  kill -INT "$perf_pid"
  wait "$perf_pid" || true
}

p1_runs=() p16_runs=() d_runs=() dispatch_runs=() sign1_runs=() sign16_runs=() ping16_runs=()
cpu16_runs=() cpu_static_runs=() servers16_runs=() loop_runs=() lane_runs=() rest_runs=()
in_place1_runs=() in_place16_runs=() sign16_sleeps_runs=()
for run_number in $(seq "$runs"); do
  p1_runs+=("$(run "static, 1 connection" 1 /static "$work/static.lua")")
  cpu_before=$(worker_cpu)
  p16_runs+=("$(run "static, $connections connections" "$connections" /static "$work/static.lua")")
  cpu_static_runs+=("$(per_request_cpu "$cpu_before" "${p16_runs[-1]}")")
  read -r raw dispatched < <(raw_sign)
  d_runs+=("$raw") dispatch_runs+=("$dispatched")
  ping16_runs+=("$(run ping "$connections" /v1/session/ping "$work/ping.lua")")
  [[ "$profile" == 1 && "$run_number" == "$runs" ]] && start_profile
  sign1_runs+=("$(run "sign, 1 connection" 1 /v1/key/sign "$work/sign.lua")")
  in_place1_runs+=("$(in_place 1)")
  in_place16_runs+=("$(in_place "$connections")")
  cpu_before=$(worker_cpu)
  thread_ticks >"$work/ticks"
  sleeps_before=$(loop_sleeps)
  sign16_runs+=("$(run "sign, $connections connections" "$connections" /v1/key/sign "$work/sign.lua")")
  cpu16_runs+=("$(per_request_cpu "$cpu_before" "${sign16_runs[-1]}")")
  read -r loop_cpu lane_cpu rest_cpu < <(per_request_threads "$work/ticks" "${sign16_runs[-1]}")
  loop_runs+=("$loop_cpu") lane_runs+=("$lane_cpu") rest_runs+=("$rest_cpu")
  sign16_sleeps_runs+=("$(per_request_sleeps "$sleeps_before" "${sign16_runs[-1]}")")
  [[ -n "$perf_pid" ]] && stop_profile
  servers16_runs+=("$(run "sign, $servers servers" "$connections" /v1/key/sign "$work/servers.lua")")
done

# One line per run, every figure of the run; ratios are taken within a run,
# where the machine's load fell on both sides alike, and their median shown.
for i in "${!p1_runs[@]}"; do
  echo "${p1_runs[i]} ${p16_runs[i]} ${d_runs[i]} ${dispatch_runs[i]} ${sign1_runs[i]}" \
    "${sign16_runs[i]} ${ping16_runs[i]} ${servers16_runs[i]} ${cpu16_runs[i]}" \
    "${cpu_static_runs[i]} ${loop_runs[i]} ${lane_runs[i]} ${rest_runs[i]}" \
    "${in_place1_runs[i]} ${in_place16_runs[i]} ${sign16_sleeps_runs[i]}"
done >"$work/runs"

echo "== host_bench (median of $runs runs of $duration, 1 nginx worker," \
  "load $load_before before, $(cut -d' ' -f1-3 /proc/loadavg) after)"
awk -v c="$connections" -v servers="$servers" -v in_place_size="$in_place_size" '
function median(values, n,    i, j, t) {
  for (i = 2; i <= n; i++) {
    for (j = i; j > 1 && values[j - 1] > values[j]; j--) {
      t = values[j]; values[j] = values[j - 1]; values[j - 1] = t
    }
  }
  return values[int((n + 1) / 2)]
}
# The median over the runs of field f of each run, or of the ratio given.
function of(f,    i, v) { for (i = 1; i <= n; i++) v[i] = run[i, f]; return median(v, n) }
function ratio(kind,    i, v) { for (i = 1; i <= n; i++) v[i] = per(kind, i); return median(v, n) }
function per(kind, i,    p1, p16, d) {
  p1 = run[i, 1]; p16 = run[i, 2]; d = run[i, 3]
  if (kind == "c1") return run[i, 5] / (1 / (1 / p1 + 1 / d))
  if (kind == "c16") return run[i, 6] / (p16 < d ? p16 : d)
  if (kind == "ping") return run[i, 7] / p16
  if (kind == "servers") return run[i, 8] / run[i, 6]
  if (kind == "cpu") return run[i, 9] * d
  if (kind == "floor") return (1 / d + run[i, 10]) * d
  if (kind == "loop") return run[i, 11] * d
  if (kind == "lane") return run[i, 12] * d
  if (kind == "rest") return run[i, 13] * d
  # Fields 14-16 and 17-19: in place on 1 and on 16 connections (requests/s,
  # loop CPU and sleeps per request); 20: the loop sleeps per signature.
  if (kind == "sleep") {
    if (run[i, 16] <= run[i, 19]) return 0
    return (run[i, 15] - run[i, 18]) / (run[i, 16] - run[i, 19])
  }
  if (kind == "floor_sleeps") return (1 / d + run[i, 18] + run[i, 20] * per("sleep", i)) * d
}
function runs_of(f,    i, text) {
  for (i = 1; i <= n; i++) text = text sprintf(" %.2f", run[i, f])
  return "runs:" text
}
function runs(kind,    i, text) {
  for (i = 1; i <= n; i++) text = text sprintf(" %.2f", per(kind, i))
  return "runs:" text
}
function report(name, kind, formula, target) {
  printf "%-24s %6.2f x %-16s (target >= %.2f; %s)\n", name ":", ratio(kind), formula, target, runs(kind)
}
{ n++; for (f = 1; f <= NF; f++) run[n, f] = $f }
END {
  printf "%-40s %12s\n", "", "requests/s"
  printf "%-40s %12.0f\n", "p1: GET /static (aio threads), 1 conn.", of(1)
  printf "%-40s %12.0f\n", "p16: same, " c " connections", of(2)
  printf "%-40s %12.0f\n", "d: transmit /key/sign 1 KiB, in process", of(3)
  printf "%-40s %12.0f\n", "  the host'"'"'s dispatcher over it", of(4)
  printf "%-40s %12.0f\n", "POST /v1/key/sign 1 KiB, 1 connection", of(5)
  printf "%-40s %12.0f\n", "POST /v1/key/sign 1 KiB, " c " conn.", of(6)
  printf "%-40s %12.0f\n", "POST /v1/session/ping, " c " conn.", of(7)
  printf "%-40s %12.0f\n", "  /key/sign, " servers " servers, own files", of(8)
  report("sign, 1 connection", "c1", "1/(1/p1 + 1/d)", 0.8)
  report("sign, " c " connections", "c16", "min(p16, d)", 0.9)
  report("ping, " c " connections", "ping", "p16", 0.8)
  report("sign, " servers " servers", "servers", "one server", 0.9)
  # In process one thread signs back to back, so its CPU per signature is 1/d.
  printf "%-24s %6.2f x %-16s (target <= 1.30; %.0f us of the worker each; %s)\n", \
    "CPU per signature, " c ":", ratio("cpu"), "1/d", of(9) * 1e6, runs("cpu")
  # What nginx itself spends on a request of p16 (TLS, HTTP, the loopback
  # socket, the thread pool hand-off): no signature can cost the worker less
  # than 1/d plus about this.
  printf "%-24s %6.2f x %-16s (nginx alone: %.0f us of the worker per static GET)\n", \
    "CPU floor, " c ":", ratio("floor"), "1/d", of(10) * 1e6
  printf "%-24s %6.2f x %-16s (%.0f us each; %s)\n", \
    "  event loop:", ratio("loop"), "1/d", of(11) * 1e6, runs("loop")
  printf "%-24s %6.2f x %-16s (%.0f us each, the thread that signed most; %s)\n", \
    "  signing thread:", ratio("lane"), "1/d", of(12) * 1e6, runs("lane")
  printf "%-24s %6.2f x %-16s (%.0f us each)\n", "  other threads:", ratio("rest"), "1/d", of(13) * 1e6
  printf "nginx answering the same POST in place (%d bytes), its event loop per request:\n", in_place_size
  printf "  %-38s %5.0f us, %.2f sleeps (%.0f requests/s)\n", "1 connection:", of(15) * 1e6, of(16), of(14)
  printf "  %-38s %5.0f us, %.2f sleeps (%.0f requests/s)\n", c " connections:", of(18) * 1e6, of(19), of(17)
  printf "  %-38s %5.0f us\n", "a sleep, from the two:", ratio("sleep") * 1e6
  printf "%-40s %.2f (%s)\n", "event loop sleeps per signature, " c ":", of(20), runs_of(20)
  printf "%-24s %6.2f x %-16s (1/d + in place on %d + the signatures%s sleeps; %s)\n", \
    "CPU floor with sleeps:", ratio("floor_sleeps"), "1/d", c, "\047", runs("floor_sleeps")
}' "$work/runs"

if [[ "$profile" == 1 ]]; then
  # Shares of all the worker's samples whose call chain passes through each.
  perf report -i "$work/perf.data" --children --stdio --sort sym -g none 2>/dev/null |
    awk '
      function most(a, b) { return a > b ? a : b }
      $NF == "__x64_sys_madvise" || $NF == "do_madvise" { madvise = most(madvise, $1 + 0) }
      $NF == "__x64_sys_munmap" || $NF == "__vm_munmap" { munmap = most(munmap, $1 + 0) }
      $NF == "asm_exc_page_fault" || $NF == "exc_page_fault" { faults = most(faults, $1 + 0) }
      END {
        printf "worker during the signatures (perf record -g): madvise %.1f %%, munmap %.1f %%, page faults %.1f %% (target <= 5 %% each)\n",
          madvise, munmap, faults
      }'
fi
