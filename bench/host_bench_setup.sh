# shellcheck shell=bash disable=SC2154
# The staged host under nginx with the fixture key store selected in a
# signing session, for the host benchmarks; sourced with repo and build set.
# Sets work, host, url, server_pid, user_args, sealed_store and
# sign_session, and the functions free_port, open_session, call_for, choose
# and nginx_worker; everything goes when the script ends.
# The library is the test copy that answers the key's password prompt from
# "prompt-answers.json" in the host folder, unless bench_signer_library names
# another.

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

free_port() {  # -> a four-digit port nothing listens on
  local candidate
  for candidate in $(shuf -i 2000-9999 -n 200); do
    if ! ss -Htln "sport = :$candidate" | grep -q .; then echo "$candidate"; return; fi
  done
  echo "$(basename "$0"): no free port" >&2
  exit 1
}
port=$(free_port)
SIGNER_LIBRARY="${bench_signer_library:-$build/tests/tools/scripted_signer/libQUOLTSigner.so}" \
  bash "$repo/scripts/stage-host.sh" "$build" "$host" "$port"

# The fixture key store and its seal, made before nginx starts: the first
# seal writes this home's seal keys into the settings file the host reads.
# The program finds its fixture relative to the build folder.
sealed_store=$(cd "$build" && ./bench/key_sign_bench --prepare "$work/keys")
echo '["fixture-2024"]' >"$host/prompt-answers.json"

# The shipped configuration with a location beside the module's that serves
# a small file read on a thread pool of nginx's ("aio threads"): nginx's
# round trip through a thread pool, with the same TLS, for the benchmarks to
# measure the module against.
mkdir -p "$host/bench-static"
printf 'ok' >"$host/bench-static/static"
sed -e 's|^        location / {|        location = /static {\n            root bench-static;\n            aio threads=bench_static;\n        }\n\n        location / {|' \
  -e 's|^events {|thread_pool bench_static threads=4 max_queue=65536;\n\nevents {|' \
  "$host/conf/nginx.conf" >"$host/conf/bench.conf"
sed -i 's|^error_log logs/error.log [^;]*;|error_log logs/error.log error;|' "$host/conf/bench.conf"

user_args=()
if [[ $(id -u) -eq 0 ]]; then user_args=(-g "user root root;"); fi
# PLANTED_DELAY_US=n: the host's event loop burns n microseconds of CPU
# before each TLS write (bench/planted-delay), to show that a host whose
# road costs more fails the bench's gate. Nothing else reads the value.
planted=()
if [[ -n "${PLANTED_DELAY_US:-}" ]]; then
  planted_so="$build/bench/planted_delay.so"
  if [[ ! -f "$planted_so" ]]; then
    echo "$(basename "$0"): no $planted_so (cmake --build $build --target quolt_planted_delay)" >&2
    exit 1
  fi
  planted=(env LD_PRELOAD="$planted_so" QUOLT_BENCH_PLANTED_DELAY_US="$PLANTED_DELAY_US")
fi
# The configuration runs nginx in the background ("daemon on"): the master is
# followed through its pid file.
"${planted[@]}" /usr/sbin/nginx -p "$host/" -c conf/bench.conf "${user_args[@]}" >"$work/nginx.out" 2>&1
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

open_session() {  # params-json [origin] -> session id
  local session origin=${2:-https://bench.example}
  session=$(curl -sk --max-time 10 -H "Origin: $origin" -d "{\"params\":$1}" \
    "$url/v1/session/open" | sed -n 's/.*"sessionId":"\([0-9A-Fa-f]*\)".*/\1/p')
  if [[ -z "$session" ]]; then
    echo "$(basename "$0"): no session could be opened for $origin" >&2
    exit 1
  fi
  echo "$session"
}
# The signing session, as a page sets it up (with "isUMarv" false, the CMS
# names its signer by issuer and serial).
sign_session=$(open_session '{"isUMarv":false}')
call_for() {  # origin session path params-json: a call that must succeed
  local reply
  reply=$(curl -sk --max-time 10 -H "Origin: $1" \
    -d "{\"params\":$4,\"sessionId\":\"$2\"}" "$url$3")
  if [[ "$reply" == *'"error"'* || -z "$reply" ]]; then
    echo "$(basename "$0"): $3 for $1: $reply" >&2
    exit 1
  fi
}
choose() {  # path params-json: a call in the signing session that must succeed
  call_for https://bench.example "$sign_session" "$1" "$2"
}
choose /v1/keystores/current/set "{\"type\":1,\"id\":\"$sealed_store\"}"
choose /v1/keys/current/set '{"keyAlias":"fixture-key"}'

nginx_worker() {  # -> the worker's process id; the script ends without one
  local worker=""
  for _ in $(seq 50); do
    worker=$(pgrep -P "$server_pid" | head -1 || true)
    [[ -n "$worker" ]] && break
    sleep 0.1
  done
  if [[ -z "$worker" ]]; then
    echo "$(basename "$0"): no nginx worker" >&2
    exit 1
  fi
  echo "$worker"
}
