#!/usr/bin/env bash
# Documents of growing size on the wire: POST /v1/key/sign (a detached CMS
# with the fixture key, the document in hex) through the staged host against
# `openssl cms -sign -engine gost -binary` on the same document in the same
# run, with a GOST R 34.10-2001 key of the same parameter set made by OpenSSL
# (the fixture's private key exists only inside its key-store file).
# Reports the median time per MiB of each, their ratio, and the nginx
# worker's peak RSS growth per document size, then how far the idle worker
# stays above where it started. The same body also goes to a route that has
# no use for the document ("/v1/session/ping"): its time beside the
# signature's shows whether other routes meet large bodies as cheaply.
# Beside each size, the same ratio for the bare hashes (pki_bench's GOST R
# 34.11-94 against OpenSSL's, in memory, right after that size's runs): the
# ceiling of the host's ratio, which hashes the document as it comes.
# Exits non-zero when, for a document of 16 MiB or more, openssl's median
# time is under 3.0 times the host's, the host's ratio is under 0.95 of the
# bare hashes', or the ping's median time is above the signature's: a ping
# reads its body as the signature does, without the hash.
#
#   host_document_bench.sh [BUILD_DIR]    (SIZES="16M 64M 256M" REPEAT=3)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$repo/build}")
sizes=${SIZES:-16M 64M 256M}
min_ratio=3.0
min_of_hash=0.95
min_ratio_from=$((16 * 1024 * 1024))
max_ping_of_sign=1.0
missed=() ping_missed=()
repeat=${REPEAT:-3}

# shellcheck source=bench/host_bench_setup.sh
. "$repo/bench/host_bench_setup.sh"

worker=$(nginx_worker)
rss_kib() { awk -v f="$2" '$1 == f":" {print $2}' "/proc/$1/status"; }

(
  cd "$work"
  printf '[req]\ndistinguished_name = dn\n[dn]\n' >openssl.cnf
  OPENSSL_CONF=/dev/null openssl req -x509 -engine gost -newkey gost2001 \
    -pkeyopt paramset:B -md_gost94 -nodes -keyout key.pem -out cert.pem \
    -subj /CN=QUOLT-bench -days 30 -config openssl.cnf >/dev/null 2>&1
)

# A page posts its document on a connection the browser already holds, so
# the time is taken on a connection opened by a request before it: the
# client's own TLS set-up (curl loads the system's CA store there, about
# 6 ms) is no part of what the host costs. Prints "status seconds".
post_on_open_connection() {  # route reply-file
  curl -sk --max-time 600 -o /dev/null "$url/static" --next \
    -sk --max-time 600 -o "$2" -w '%{http_code} %{time_total}\n' \
    -H 'Origin: https://bench.example' -H 'Content-Type: application/json' \
    --data-binary @"$work/request.json" "$url$1"
}
# OpenSSL's GOST R 34.11-94 time over ours, in memory. The two take turns
# in random order: a virtual machine's clock speed drifts by a third within
# minutes, and runs of one after the other put the drift into the ratio.
hash_ratio() {
  "$build/bench/pki_bench" --benchmark_filter='^BM_(OpenSSL_)?Gost3411$' \
    --benchmark_repetitions=6 --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
    awk -F, '/_median"/ { if ($1 ~ /OpenSSL/) o = $3; else q = $3 } END { print o / q }'
}
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
bytes_of() { numfmt --from=iec "$1"; }

# The first signature loads the key and the library; it is not measured.
choose /v1/key/sign '{"dataForSign":"00","attached":false}'
idle_before=$(rss_kib "$worker" VmRSS)

printf '%-8s %12s %12s %8s %8s %14s %10s %12s\n' size "host ms/MiB" "cms ms/MiB" ratio "hash" "peak growth" "x size" "ping/sign"
for size in $sizes; do
  n=$(bytes_of "$size")
  head -c "$n" /dev/urandom >"$work/document.bin"
  {
    printf '{"sessionId":"%s","params":{"attached":false,"dataForSign":"' "$sign_session"
    od -An -v -tx1 "$work/document.bin" | tr -d ' \n'
    printf '"}}'
  } >"$work/request.json"

  host_times=() cms_times=() ping_times=() peak=0
  for _ in $(seq "$repeat"); do
    # Interleaved, so that the load of the machine falls on both alike.
    echo 5 >"/proc/$worker/clear_refs"
    before=$(rss_kib "$worker" VmRSS)
    read -r code seconds < <(post_on_open_connection /v1/key/sign "$work/reply.json")
    if [[ "$code" != 200 ]] || grep -q '"error"' "$work/reply.json"; then
      echo "host_document_bench.sh: $size: HTTP $code $(head -c 300 "$work/reply.json")" >&2
      exit 1
    fi
    growth=$(($(rss_kib "$worker" VmHWM) - before))
    ((growth > peak)) && peak=$growth
    host_times+=("$seconds")

    start=$(date +%s.%N)
    OPENSSL_CONF=/dev/null openssl cms -sign -engine gost -binary -in "$work/document.bin" \
      -signer "$work/cert.pem" -inkey "$work/key.pem" -outform DER -out "$work/cms.der" 2>/dev/null
    end=$(date +%s.%N)
    cms_times+=("$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')")

    read -r _ seconds < <(post_on_open_connection /v1/session/ping /dev/null)
    ping_times+=("$seconds")
  done
  # The last signature must hold: OpenSSL checks it against the document.
  perl -ne 'print pack("H*", $1) if /"result":"([0-9A-Fa-f]+)"/' "$work/reply.json" >"$work/reply.der"
  if ! OPENSSL_CONF=/dev/null openssl cms -verify -engine gost -binary -inform DER \
    -in "$work/reply.der" -content "$work/document.bin" -CAfile "$work/keys/certificate.pem" \
    -out /dev/null >/dev/null 2>&1; then
    echo "host_document_bench.sh: $size: openssl cms -verify refused the signature" >&2
    exit 1
  fi
  host=$(printf '%s\n' "${host_times[@]}" | median)
  cms=$(printf '%s\n' "${cms_times[@]}" | median)
  ping=$(printf '%s\n' "${ping_times[@]}" | median)
  bare=$(hash_ratio)
  awk -v n="$n" -v h="$host" -v c="$cms" -v p="$peak" -v s="$size" -v g="$ping" -v b="$bare" 'BEGIN {
    mib = n / 1048576
    printf "%-8s %12.2f %12.2f %8.2f %8.2f %11.1f MiB %10.2f %12.2f\n", s, 1000 * h / mib, 1000 * c / mib,
      c / h, b, p / 1024, p * 1024 / n, g / h
  }'
  if ((n >= min_ratio_from)) && awk -v h="$host" -v c="$cms" -v m="$min_ratio" -v b="$bare" -v f="$min_of_hash" \
    'BEGIN { exit !(c < m * h || c / h < f * b) }'; then
    missed+=("$size")
  fi
  if ((n >= min_ratio_from)) && awk -v h="$host" -v g="$ping" -v m="$max_ping_of_sign" \
    'BEGIN { exit !(g > m * h) }'; then
    ping_missed+=("$size")
  fi
done
rm -f "$work/request.json" "$work/document.bin"
sleep 1
idle_after=$(rss_kib "$worker" VmRSS)
awk -v a="$idle_before" -v b="$idle_after" \
  'BEGIN { printf "idle worker: %.1f MiB before, %.1f MiB after (%+.1f MiB; target <= 16)\n", a / 1024, b / 1024, (b - a) / 1024 }'
echo "ratio = openssl cms time / host time (target >= $min_ratio from 16 MiB up, and >= $min_of_hash x hash); hash = OpenSSL's GOST R 34.11-94 time / ours; x size = peak growth / document (target <= 1.5); ping/sign target <= $max_ping_of_sign"
status=0
if ((${#missed[@]} > 0)); then
  echo "host_document_bench.sh: ratio under $min_ratio or $min_of_hash x hash at ${missed[*]}" >&2
  status=1
fi
if ((${#ping_missed[@]} > 0)); then
  echo "host_document_bench.sh: ping/sign above $max_ping_of_sign at ${ping_missed[*]}" >&2
  status=1
fi
exit "$status"
