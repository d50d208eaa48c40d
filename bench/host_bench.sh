#!/usr/bin/env bash
# The host on the wire beside a reference made of nginx's own machinery, over
# HTTPS with keep-alive connections, the two in turn on the same cores:
#
#   the host   POST /v1/key/sign, a detached CMS over 1 KiB with the fixture
#              key, through the staged host's module and the signing library;
#   the reference
#              the same POST to nginx with the benchmarks' reference module
#              (bench/reference-module), which reads the body, hands the
#              request to a one-thread nginx thread pool ("thread_pool" of
#              the reference's own configuration) that spins s of its
#              thread's CPU time and writes a reply of the host's size, and
#              sends it from the event loop. Its configuration is the host's
#              with the module and the port swapped and the pool added: the
#              same TLS lines, headers and body limits;
#   s          the host's own signing CPU per signature in the same run: the
#              CPU time of every thread of the host's worker but its event
#              loop (the threads that sign), summed over the host's run on
#              16 connections and divided by its signatures. Both sides thus
#              do the same crypto work under any load, and what the gate
#              weighs is the rest of the road;
#   d          the library's raw rate for the same 1 KiB signature, transmit
#              called in-process through the same shared library by one
#              thread (key_sign_bench), measured in each run;
#   p1         nginx's own round trip through its thread pool on 1 connection:
#              GET of a small file from a location of the host's server that
#              reads it on a thread pool of nginx's ("aio threads").
#
# For each side on 1 and on 16 connections: requests per second; the
# worker's CPU time per request by thread (the event loop, which is the
# worker's main thread; the thread that used most besides it, the host's
# signing thread or the reference's pool thread; the rest, ended threads
# included), from /proc/<worker>/task/*/stat; how often the event loop went to
# sleep per request (its voluntary context switches); and host ÷ reference.
# Then the targets, each the median of the runs' ratios:
#
#   the worker's CPU per signature on 16 connections <= 1.1 x the reference's;
#   signatures per second on 16 connections          >= 0.9 x the reference's;
#   signatures per second on 1 connection            >= 0.9 x the reference's:
#                       one request at a time pays nginx's round trip and the
#                       signature one after the other, which the reference
#                       pays too;
#   SERVERS servers (16) signing on 16 connections in turn, each with a
#   key-store file of its own (so the engine reloads a key at every turn)
#                                                    >= 0.9 x one server.
#
# PLANTED_DELAY_US=n runs the host with a delay planted in its road (its
# event loop burns n us of CPU before each TLS write, bench/planted-delay):
# the gate must then fail.
#
# Shown beside them and not judged: both sides' rates on 1 connection
# against 1/(1/p1 + 1/d), the host's dispatcher over the library in process,
# nginx's static round trip on 16 connections and /v1/session/ping on 16
# connections.
#
# Every figure is the median of RUNS runs; each ratio is taken within a run,
# where the machine's load fell on both sides alike, and every run's ratio is
# shown beside the median. The bench exits non-zero when the reference did
# not run or answered with errors, and when a target is missed.
#
#   host_bench.sh [BUILD_DIR]
#     (DURATION=5s RUNS=3 CONNECTIONS=16 THREADS=2 SERVERS=16 PROFILE=0
#      PLANTED_DELAY_US=none
#      NGINX_CPUS=the last two CPUs the bench may use, WRK_CPUS=the others)
#
# Both nginx instances and the in-process signatures run on NGINX_CPUS, wrk
# on WRK_CPUS, so that the two sides share cores and the load generator
# takes none of theirs. With PROFILE=1 the host's worker is recorded with
# `perf record -g` during the last run's signatures on 16 connections, and
# the shares of its samples spent handing memory back (madvise, munmap) and
# in page faults are printed.
#
# The host runs as nginx directly on a copy of the shipped configuration with
# the one static location added (the host itself would refuse a changed
# configuration); module, library and everything else are the staged ones.
# The library is the test copy that answers the key's password prompt from
# "prompt-answers.json" in the host folder. The reference module is built
# with the benchmarks (the target quolt_reference_module).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$repo/build}")
duration=${DURATION:-5s}
runs=${RUNS:-3}
connections=${CONNECTIONS:-16}
threads=${THREADS:-2}
servers=${SERVERS:-16}
profile=${PROFILE:-0}
reference_so="$build/bench/reference-module/ngx_http_quolt_reference_module.so"
# key_sign_bench finds the fixture key store by the path it was compiled
# with, which is relative to the build folder.
cd "$build"

if [[ ! -f "$reference_so" ]]; then
  echo "host_bench.sh: the reference did not run: no $reference_so" \
    "(cmake --build $build --target quolt_reference_module)" >&2
  exit 1
fi

# The CPUs this bench may use, one a line, from its affinity list ("0-3,6").
allowed_cpus() {
  taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
    awk -F- '{ last = (NF == 2) ? $2 : $1; for (c = $1; c <= last; c++) print c }'
}
mapfile -t cpus < <(allowed_cpus)
if ((${#cpus[@]} >= 4)); then
  default_nginx_cpus="${cpus[-2]},${cpus[-1]}"
  default_wrk_cpus=$(printf '%s\n' "${cpus[@]:0:${#cpus[@]}-2}" | paste -sd,)
else
  default_nginx_cpus=$(printf '%s\n' "${cpus[@]}" | paste -sd,)
  default_wrk_cpus=$default_nginx_cpus
fi
nginx_cpus=${NGINX_CPUS:-$default_nginx_cpus}
wrk_cpus=${WRK_CPUS:-$default_wrk_cpus}
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# shellcheck source=bench/host_bench_setup.sh
. "$repo/bench/host_bench_setup.sh"
session=$(open_session '{}')

host_worker=$(nginx_worker)
# The host's worker and its threads, and every thread they start from now on.
taskset -apc "$nginx_cpus" "$server_pid" >/dev/null
taskset -apc "$nginx_cpus" "$host_worker" >/dev/null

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
printf '{"params":{"dataForSign":"%s","attached":false},"sessionId":"%s"}' \
  "$document" "$sign_session" >"$work/sign.json"
cat >"$work/sign.lua" <<LUA
wrk.method = "POST"
wrk.body = '$(cat "$work/sign.json")'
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

# The host's reply to the signature: the reference answers with as many bytes.
reply_size=$(curl -sk --max-time 60 -H "Origin: https://bench.example" \
  -H "Content-Type: application/json" --data-binary @"$work/sign.json" \
  -o "$work/sign-reply" -w '%{size_download}' "$url/v1/key/sign")
if [[ "$reply_size" == 0 ]] || grep -q '"error"' "$work/sign-reply"; then
  echo "host_bench.sh: the host did not sign: $(head -c 400 "$work/sign-reply")" >&2
  exit 1
fi

# A wrk run's requests per second; replies that are not 200 or carry an
# error are reported, and for the reference written to reference-failed.
run() {  # name connections url script -> requests/s
  local out rate wrk_threads=$threads problem=""
  ((wrk_threads > $2)) && wrk_threads=$2
  out=$(taskset -c "$wrk_cpus" wrk -t"$wrk_threads" -c"$2" -d"$duration" --timeout 10s -s "$4" "$3") ||
    problem="wrk failed"
  grep -q "Non-2xx" <<<"$out" && problem="non-2xx replies"
  grep -Eq "^Failed replies: [1-9]" <<<"$out" && problem=$(grep "^Failed replies" <<<"$out")
  rate=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  [[ -z "$rate" ]] && rate=0 problem="no requests/s"
  if [[ -n "$problem" ]]; then
    echo "host_bench.sh: $1: $problem" >&2
    [[ "$1" == reference* ]] && echo "$1: $problem" >>"$work/reference-failed"
  fi
  echo "$rate"
}

raw_sign() {  # -> "transmit dispatch": signatures/s of one calling thread
  taskset -c "$nginx_cpus" "$build/bench/key_sign_bench" --benchmark_format=json --benchmark_min_time=1 \
    --benchmark_filter='(BM_TransmitKeySign1KiB/real_time/threads:1|BM_DispatchKeySign1KiB/real_time)$' |
    awk -F'"' '
      $2 == "name" { name = $4 }
      $2 == "items_per_second" { sub(/.*: */, ""); rate[name] = $0 }
      END {
        print rate["BM_TransmitKeySign1KiB/real_time/threads:1"], rate["BM_DispatchKeySign1KiB/real_time"]
      }'
}

# A process's CPU ticks so far, all its threads, ended ones too (utime +
# stime). The name in parentheses may hold spaces: fields count after it.
process_ticks() {  # pid
  sed 's/^[0-9]* (.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'
}
# "tid ticks" for each thread of a process (utime + stime). The host starts
# and ends threads as it needs them: one that ends while it is read is
# skipped (its time still counts in the process's).
thread_ticks() {  # pid
  local stat
  for stat in /proc/"$1"/task/*/stat; do
    { sed 's/^\([0-9]*\) (.*) /\1 /' "$stat" 2>/dev/null || true; } | awk '{print $1, $13 + $14}'
  done
}
# The times a process's event loop (its main thread) went to sleep so far.
loop_sleeps() {  # pid
  awk '/^voluntary_ctxt_switches:/ {print $2}' "/proc/$1/task/$1/status"
}
# One wrk run against a worker: requests/s, then per request the worker's
# CPU seconds (all of it; the event loop; the thread that used most besides
# it; the rest) and the event loop's sleeps.
measure() {  # name worker connections url script
  local total_before sleeps_before rate
  thread_ticks "$2" >"$work/ticks"
  total_before=$(process_ticks "$2")
  sleeps_before=$(loop_sleeps "$2")
  rate=$(run "$1" "$3" "$4" "$5")
  thread_ticks "$2" | awk -v hz="$(getconf CLK_TCK)" -v rate="$rate" -v seconds="${duration%s}" \
    -v loop="$2" -v total_before="$total_before" -v total_after="$(process_ticks "$2")" \
    -v sleeps_before="$sleeps_before" -v sleeps_after="$(loop_sleeps "$2")" '
    NR == FNR { before[$1] = $2; next }
    {
      used = ($2 - before[$1]) / hz
      if ($1 == loop) loop_used = used
      else if (used > most) most = used
    }
    END {
      requests = rate * seconds
      if (requests == 0) requests = 1
      total = (total_after - total_before) / hz
      rest = total - loop_used - most
      if (rest < 0) rest = 0
      print rate, total / requests, loop_used / requests, most / requests, rest / requests,
        (sleeps_after - sleeps_before) / requests
    }' "$work/ticks" -
}

# The reference: nginx with the reference module on a configuration made
# from the host's, started for a run with that run's spin and stopped after.
reference="$work/reference"
reference_port=$(free_port)
reference_url="https://127.0.0.1:$reference_port"
reference_pid=""
start_reference() {  # spin-nanoseconds
  mkdir -p "$reference/conf" "$reference/logs" "$reference/tmp"
  cp "$host/conf/quolt-server.crt" "$host/conf/quolt-server.key" "$reference/conf/"
  sed -e "s|^load_module .*;|load_module $reference_so;|" \
    -e 's|^events {|thread_pool quolt_reference threads=1;\n\nevents {|' \
    -e "s|^\( *\)QUOLTSigner;|\1quolt_reference quolt_reference $1 $reply_size;|" \
    -e "s|listen 127\.0\.0\.1:[0-9]*|listen 127.0.0.1:$reference_port|" \
    -e 's|^error_log logs/error.log [^;]*;|error_log logs/error.log error;|' \
    "$host/conf/nginx.conf" >"$reference/conf/nginx.conf"
  local line
  for line in "load_module $reference_so;" "thread_pool quolt_reference threads=1;" \
    "quolt_reference quolt_reference $1 $reply_size;" "listen 127.0.0.1:$reference_port"; do
    if ! grep -qF "$line" "$reference/conf/nginx.conf"; then
      echo "host_bench.sh: the reference did not run: its configuration lacks \"$line\"" >&2
      return 1
    fi
  done
  rm -f "$reference/nginx.pid"
  if ! taskset -c "$nginx_cpus" /usr/sbin/nginx -p "$reference/" -c conf/nginx.conf "${user_args[@]}" \
    >"$work/reference.out" 2>&1; then
    echo "host_bench.sh: the reference did not run: $(cat "$work/reference.out")" >&2
    return 1
  fi
  for _ in $(seq 100); do
    [[ -s "$reference/nginx.pid" ]] && break
    sleep 0.1
  done
  reference_pid=$(cat "$reference/nginx.pid" 2>/dev/null || true)
  for _ in $(seq 100); do
    [[ -n "$reference_pid" ]] && [[ $(curl -sk --max-time 5 -o /dev/null -w '%{http_code}' \
      --data-binary @"$work/sign.json" "$reference_url/v1/key/sign") == 200 ]] && break
    sleep 0.1
  done
  reference_worker=$(pgrep -P "$reference_pid" | head -1 || true)
  if [[ -z "$reference_worker" ]]; then
    echo "host_bench.sh: the reference did not run: no worker" \
      "($(tail -3 "$reference/logs/error.log" 2>/dev/null))" >&2
    return 1
  fi
}
stop_reference() {
  if [[ -n "$reference_pid" ]]; then
    kill -QUIT "$reference_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$reference_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$reference_pid" 2>/dev/null || true
    reference_pid=""
  fi
}
trap 'stop_reference; cleanup' EXIT

perf_pid=""
start_profile() {
  perf record -q -g -o "$work/perf.data" -p "$host_worker" >/dev/null 2>&1 &
  perf_pid=$!
  sleep 0.5
}
stop_profile() {
  kill -INT "$perf_pid"
  wait "$perf_pid" || true
}

# Each run's figures on one line of "runs", in this order (the report below
# names them by these numbers).
: >"$work/runs"
for run_number in $(seq "$runs"); do
  p1=$(run "static, 1 connection" 1 "$url/static" "$work/static.lua")
  p16=$(run "static, $connections connections" "$connections" "$url/static" "$work/static.lua")
  read -r d dispatched < <(raw_sign)
  ping16=$(run ping "$connections" "$url/v1/session/ping" "$work/ping.lua")
  # Each figure of the host right beside the reference's, the idle side
  # waiting in epoll meanwhile, so that both meet the machine's load alike.
  [[ "$profile" == 1 && "$run_number" == "$runs" ]] && start_profile
  host16=$(measure "sign, $connections connections" "$host_worker" "$connections" \
    "$url/v1/key/sign" "$work/sign.lua")
  [[ -n "$perf_pid" ]] && stop_profile
  # s: the host's CPU per signature besides its event loop, in nanoseconds.
  spin=$(awk '{ printf "%d", ($2 - $3) * 1e9 }' <<<"$host16")
  ((spin > 0)) || spin=1
  start_reference "$spin" || exit 1
  reference16=$(measure "reference, $connections connections" "$reference_worker" "$connections" \
    "$reference_url/v1/key/sign" "$work/sign.lua")
  host1=$(measure "sign, 1 connection" "$host_worker" 1 "$url/v1/key/sign" "$work/sign.lua")
  reference1=$(measure "reference, 1 connection" "$reference_worker" 1 \
    "$reference_url/v1/key/sign" "$work/sign.lua")
  stop_reference
  servers16=$(run "sign, $servers servers" "$connections" "$url/v1/key/sign" "$work/servers.lua")
  # 1-5; host on 1 connection 6-11, on 16 12-17; 18; reference 19-24, 25-30; 31
  echo "$p1 $p16 $d $dispatched $ping16 $host1 $host16 $servers16 $reference1 $reference16 $spin" >>"$work/runs"
done

echo "== host_bench (median of $runs runs of $duration, 1 nginx worker each on CPUs $nginx_cpus," \
  "wrk on $wrk_cpus; load $load_before before, $(cut -d' ' -f1-3 /proc/loadavg) after)"
if [[ -n "${PLANTED_DELAY_US:-}" ]]; then
  echo "   with a delay planted in the host's road: $PLANTED_DELAY_US us of its event loop's CPU per TLS write"
fi
status=0
awk -v c="$connections" -v servers="$servers" -v reply_size="$reply_size" '
function median(values, n,    i, j, t) {
  for (i = 2; i <= n; i++) {
    for (j = i; j > 1 && values[j - 1] > values[j]; j--) {
      t = values[j]; values[j] = values[j - 1]; values[j - 1] = t
    }
  }
  return values[int((n + 1) / 2)]
}
# The median over the runs of field f, and of the ratio of fields f and g.
function of(f,    i, v) { for (i = 1; i <= n; i++) v[i] = run[i, f]; return median(v, n) }
function divided(f, g,    i, v) {
  for (i = 1; i <= n; i++) {
    if (run[i, g] == 0) return -1
    v[i] = run[i, f] / run[i, g]
  }
  return median(v, n)
}
function runs_of(f, g,    i, text) {
  for (i = 1; i <= n; i++) text = text sprintf(" %.2f", run[i, g] ? run[i, f] / run[i, g] : 0)
  return "runs:" text
}
# One figure of both sides, with its ratio; scale turns seconds into us.
function row(name, offset, scale, format,    host, reference) {
  host = 5 + offset; reference = 18 + offset
  printf "  %-34s " format " " format, name, of(host) * scale, of(reference) * scale
  if (divided(host, reference) < 0) printf " %9s\n", "-"
  else printf " %9.2f\n", divided(host, reference)
}
function side(title, offset) {
  print title
  row("requests/s", offset, 1, "%10.0f")
  row("worker CPU per request, us", offset + 1, 1e6, "%10.0f")
  row("  event loop", offset + 2, 1e6, "%10.0f")
  row("  signing / pool thread", offset + 3, 1e6, "%10.0f")
  row("  other threads", offset + 4, 1e6, "%10.0f")
  row("event loop sleeps per request", offset + 5, 1, "%10.2f")
}
function cpu_in_d(f,    i, v) { for (i = 1; i <= n; i++) v[i] = run[i, f] * run[i, 3]; return median(v, n) }
# Field f (a rate on 1 connection) of run i against 1/(1/p1 + 1/d).
function c1(i, f) { return run[i, f] / (1 / (1 / run[i, 1] + 1 / run[i, 3])) }
function target(name, value, formula, bound, at_most, runs_text,    missed) {
  missed = at_most ? value > bound : value < bound
  printf "%-26s %5.2f x %-22s (target %s %.2f; %s)%s\n", name ":", value, formula,
    at_most ? "<=" : ">=", bound, runs_text, missed ? "  MISSED" : ""
  return missed
}
{ n++; for (f = 1; f <= NF; f++) run[n, f] = $f }
END {
  printf "%-46s %10.0f\n", "d: transmit /key/sign 1 KiB, in process, /s", of(3)
  printf "%-46s %10.0f\n", "  the host'"'"'s dispatcher over it, /s", of(4)
  printf "%-46s %10.0f\n", "p1: GET /static (aio threads), 1 conn., /s", of(1)
  printf "%-46s %10.0f\n", "  the same, " c " connections, /s", of(2)
  printf "%-46s %10.0f\n", "POST /v1/session/ping, " c " connections, /s", of(5)
  printf "POST /v1/key/sign 1 KiB; the reference spins s = the host'"'"'s signing CPU (%.0f us;" \
    " 1/d = %.0f us) and replies %d bytes\n", of(31) / 1e3, 1e6 / of(3), reply_size
  printf "  %-34s %10s %10s %9s\n", "(host/ref: median of per-run ratios)", "host", "reference", "host/ref"
  side("1 connection:", 1)
  side(c " connections:", 7)
  printf "  %-34s %10.2f %10.2f\n", "worker CPU per request, x 1/d", cpu_in_d(13), cpu_in_d(26)
  printf "%-46s %10.0f\n", "/key/sign, " servers " servers with own files, /s", of(18)
  for (i = 1; i <= n; i++) v1[i] = c1(i, 6)
  for (i = 1; i <= n; i++) text1 = text1 sprintf(" %.2f", v1[i])
  for (i = 1; i <= n; i++) r1[i] = c1(i, 19)
  for (i = 1; i <= n; i++) reference_text1 = reference_text1 sprintf(" %.2f", r1[i])
  missed += target("CPU per signature, " c, divided(13, 26), "the reference'"'"'s", 1.1, 1, runs_of(13, 26))
  missed += target("sign, " c " connections", divided(12, 25), "the reference'"'"'s", 0.9, 0, runs_of(12, 25))
  missed += target("sign, 1 connection", divided(6, 19), "the reference'"'"'s", 0.9, 0, runs_of(6, 19))
  printf "%-26s %5.2f x %-22s (not judged; runs:%s)\n", "  the host:", median(v1, n),
    "1/(1/p1 + 1/d)", text1
  printf "%-26s %5.2f x %-22s (not judged; runs:%s)\n", "  the reference:", median(r1, n),
    "1/(1/p1 + 1/d)", reference_text1
  missed += target("sign, " servers " servers", divided(18, 12), "one server", 0.9, 0, runs_of(18, 12))
  exit missed ? 1 : 0
}' "$work/runs" || status=1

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

if [[ -s "$work/reference-failed" ]]; then
  echo "host_bench.sh: the reference answered with errors:" >&2
  sed 's/^/  /' "$work/reference-failed" >&2
  status=1
fi
exit "$status"
