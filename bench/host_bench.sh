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

work=$(mktemp -d "${TMPDIR:-/tmp}/quolt-host-bench-XXXXXX")
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then
    kill -QUIT "$server_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

export HOME="$work/home" XDG_CONFIG_HOME="$work/config"
unset XDG_DATA_HOME
mkdir -p "$HOME"
host="$work/host"
"$build/host/tools/qs-host-folder" --set "$host" >/dev/null

port=""
for candidate in $(shuf -i 2000-9999 -n 200); do
  if ! ss -Htln "sport = :$candidate" | grep -q .; then port=$candidate; break; fi
done
SIGNER_LIBRARY="$build/tests/tools/scripted_signer/libQUOLTSigner.so" \
  bash "$repo/scripts/stage-host.sh" "$build" "$host" "$port"

# The fixture key store and its seal, made before nginx starts: the first
# seal writes this home's seal keys into the settings file the host reads.
sealed_store=$("$build/bench/key_sign_bench" --prepare "$work/keys")
echo '["fixture-2024"]' >"$host/prompt-answers.json"

# The shipped configuration with a static location beside the module's.
sed 's|^        location / {|        location = /static {\n            return 200 "ok";\n        }\n\n        location / {|' \
  "$host/conf/nginx.conf" >"$host/conf/bench.conf"
sed -i 's|^error_log logs/error.log [^;]*;|error_log logs/error.log error;|' "$host/conf/bench.conf"

user_args=()
if [[ $(id -u) -eq 0 ]]; then user_args=(-g "user root root;"); fi
# The configuration runs nginx in the background ("daemon on"): the master is
# followed through its pid file.
/usr/sbin/nginx -p "$host/" -c conf/bench.conf "${user_args[@]}" >"$work/nginx.out" 2>&1
for _ in $(seq 100); do
  [[ -s "$host/nginx.pid" ]] && break
  sleep 0.1
done
server_pid=$(cat "$host/nginx.pid")
url="https://127.0.0.1:$port"
for _ in $(seq 100); do
  curl -sk --max-time 1 -o /dev/null "$url/static" && break
  sleep 0.1
done

open_session() {  # params-json -> session id
  local session
  session=$(curl -sk --max-time 10 -H 'Origin: https://bench.example' -d "{\"params\":$1}" \
    "$url/v1/session/open" | sed -n 's/.*"sessionId":"\([0-9A-Fa-f]*\)".*/\1/p')
  if [[ -z "$session" ]]; then
    echo "host_bench.sh: no session could be opened" >&2
    exit 1
  fi
  echo "$session"
}
session=$(open_session '{}')

# The signing session, as a page sets it up (with "isUMarv" false, the CMS
# names its signer by issuer and serial).
sign_session=$(open_session '{"isUMarv":false}')
choose() {  # path params-json: a call in the signing session that must succeed
  local reply
  reply=$(curl -sk --max-time 10 -H 'Origin: https://bench.example' \
    -d "{\"params\":$2,\"sessionId\":\"$sign_session\"}" "$url$1")
  if [[ "$reply" == *'"error"'* || -z "$reply" ]]; then
    echo "host_bench.sh: $1: $reply" >&2
    exit 1
  fi
}
choose /v1/keystores/current/set "{\"type\":1,\"id\":\"$sealed_store\"}"
choose /v1/keys/current/set '{"keyAlias":"fixture-key"}'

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
awk -v a="$sign_rps" -v b="$raw_sign4_rps" \
  'BEGIN { printf "sign / raw sign, 4 threads: %.1f %%\n", 100 * a / b }'
