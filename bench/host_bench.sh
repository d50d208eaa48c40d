#!/usr/bin/env bash
# The host on the wire: requests per second and 99th-percentile latency of
# POST /v1/session/ping (module, thread pool, dispatcher, signing library)
# against a location of the same server that answers with nginx's own
# "return 200", in one run, over HTTPS with keep-alive connections. Then
# POST /v1/key/sign (a detached CMS over 1 KiB with the fixture key) against
# the library's own rate for the same request, transmit called in-process
# through the same shared library (key_sign_bench, one calling thread; four
# shown beside it).
#
#   host_bench.sh [BUILD_DIR]    (DURATION=5s CONNECTIONS=16 THREADS=2)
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
connections=${CONNECTIONS:-16}
threads=${THREADS:-2}

# shellcheck source=bench/host_bench_setup.sh
. "$repo/bench/host_bench_setup.sh"
session=$(open_session '{}')

cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"params":{},"sessionId":"$session"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Origin"] = "https://bench.example"
LUA

# The signing request; a reply with an error counts as failed, since the
# library's refusals come with HTTP 200.
document=$(head -c 1024 /dev/urandom | od -An -v -tx1 | tr -d ' \n')
cat >"$work/sign.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"params":{"dataForSign":"$document","attached":false},"sessionId":"$sign_session"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Origin"] = "https://bench.example"
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) failed = 0 end
function response(status, headers, body)
  if status ~= 200 or body:find('"error"', 1, true) then failed = failed + 1 end
end
function done(summary, latency, requests)
  local n = 0
  for _, thread in ipairs(threads) do n = n + thread:get("failed") end
  io.write("Failed replies: " .. n .. "\n")
end
LUA

run() {  # name path [script] -> "requests/s p99"
  local out
  out=$(wrk -t"$threads" -c"$connections" -d"$duration" --timeout 10s --latency \
    -s "${3:-$work/post.lua}" "$url$2")
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  if grep -q "Non-2xx" <<<"$out"; then
    echo "host_bench.sh: $1 had non-2xx replies" >&2
  fi
  if grep -Eq "^Failed replies: [1-9]" <<<"$out"; then
    echo "host_bench.sh: $1: $(grep "^Failed replies" <<<"$out")" >&2
  fi
  echo "$rps $p99"
}

read -r static_rps static_p99 < <(run static /static)
read -r ping_rps ping_p99 < <(run ping /v1/session/ping)
read -r sign_rps sign_p99 < <(run sign /v1/key/sign "$work/sign.lua")
# The library alone, with one calling thread and with four (the order the
# benchmark registers them in).
read -r raw_sign_rps raw_sign4_rps < <("$build/bench/key_sign_bench" --benchmark_format=json \
  --benchmark_filter='BM_TransmitKeySign1KiB' |
  sed -n 's/.*"items_per_second": *\([0-9.e+]*\).*/\1/p' | paste -sd ' ')

echo "== host_bench ($connections connections, $threads wrk threads, $duration each, 1 nginx worker)"
printf '%-28s %14s %10s\n' "" "requests/s" "p99"
printf '%-28s %14s %10s\n' "POST /static (return 200)" "$static_rps" "$static_p99"
printf '%-28s %14s %10s\n' "POST /v1/session/ping" "$ping_rps" "$ping_p99"
printf '%-28s %14s %10s\n' "POST /v1/key/sign (1 KiB)" "$sign_rps" "$sign_p99"
printf '%-28s %14.2f %10s\n' "transmit /key/sign (raw)" "$raw_sign_rps" "-"
printf '%-28s %14.2f %10s\n' "  same, 4 calling threads" "$raw_sign4_rps" "-"
awk -v a="$ping_rps" -v b="$static_rps" \
  'BEGIN { printf "ping / static: %.1f %% (target >= 50 %%)\n", 100 * a / b }'
awk -v a="$sign_rps" -v b="$raw_sign_rps" \
  'BEGIN { printf "sign / raw sign: %.1f %% (target >= 80 %%)\n", 100 * a / b }'
# With one request at a time on each connection, a signature waits for
# nginx's own round trip as well as for the library: even a module that cost
# nothing would reach only this share of the raw rate.
awk -v s="$static_rps" -v r="$raw_sign_rps" -v c="$connections" 'BEGIN {
  per_connection = s / c
  if (per_connection < r) {
    printf "ceiling, nginx round trip + raw sign: %.1f %%\n", 100 * per_connection / (per_connection + r)
  }
}'
awk -v a="$sign_rps" -v b="$raw_sign4_rps" \
  'BEGIN { printf "sign / raw sign, 4 threads: %.1f %%\n", 100 * a / b }'
