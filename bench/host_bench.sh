#!/usr/bin/env bash
# The host on the wire: requests per second and 99th-percentile latency of
# POST /v1/session/ping (module, thread pool, dispatcher, signing library)
# against a location of the same server that answers with nginx's own
# "return 200", in one run, over HTTPS with keep-alive connections.
#
#   host_bench.sh [BUILD_DIR]    (DURATION=5s CONNECTIONS=16 THREADS=2)
#
# The benchmark runs nginx directly on a copy of the shipped configuration
# with the one static location added (the host itself would refuse a changed
# configuration); module, library and everything else are the staged ones.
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
bash "$repo/scripts/stage-host.sh" "$build" "$host" "$port"

# The shipped configuration with a static location beside the module's.
sed 's|^        location / {|        location = /static {\n            return 200 "ok";\n        }\n\n        location / {|' \
  "$host/conf/nginx.conf" >"$host/conf/bench.conf"
sed -i 's|^error_log logs/error.log [^;]*;|error_log logs/error.log error;|' "$host/conf/bench.conf"

user_args=()
if [[ $(id -u) -eq 0 ]]; then user_args=(-g "user root root;"); fi
/usr/sbin/nginx -p "$host/" -c conf/bench.conf "${user_args[@]}" >"$work/nginx.out" 2>&1 &
server_pid=$!
url="https://127.0.0.1:$port"
for _ in $(seq 100); do
  curl -sk --max-time 1 -o /dev/null "$url/static" && break
  sleep 0.1
done

session=$(curl -sk --max-time 10 -H 'Origin: https://bench.example' -d '{"params":{}}' \
  "$url/v1/session/open" | sed -n 's/.*"sessionId":"\([0-9A-Fa-f]*\)".*/\1/p')
if [[ -z "$session" ]]; then
  echo "host_bench.sh: no session could be opened" >&2
  exit 1
fi

cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"params":{},"sessionId":"$session"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Origin"] = "https://bench.example"
LUA

run() {  # name path -> "requests/s p99"
  local out
  out=$(wrk -t"$threads" -c"$connections" -d"$duration" --timeout 10s --latency \
    -s "$work/post.lua" "$url$2")
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  if grep -q "Non-2xx" <<<"$out"; then
    echo "host_bench.sh: $1 had non-2xx replies" >&2
  fi
  echo "$rps $p99"
}

read -r static_rps static_p99 < <(run static /static)
read -r ping_rps ping_p99 < <(run ping /v1/session/ping)

echo "== host_bench ($connections connections, $threads wrk threads, $duration each, 1 nginx worker)"
printf '%-28s %14s %10s\n' "" "requests/s" "p99"
printf '%-28s %14s %10s\n' "POST /static (return 200)" "$static_rps" "$static_p99"
printf '%-28s %14s %10s\n' "POST /v1/session/ping" "$ping_rps" "$ping_p99"
awk -v a="$ping_rps" -v b="$static_rps" \
  'BEGIN { printf "ping / static: %.1f %% (target >= 50 %%)\n", 100 * a / b }'
