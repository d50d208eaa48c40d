#!/usr/bin/env bash
# Long fuzzing run of one target with libFuzzer, clang-14 and the address and
# undefined-behaviour sanitizers:
#
#   scripts/fuzz.sh <target> [seconds] [extra libFuzzer options...]
#
# <target> is the name of tests/fuzz/<target>_fuzz.cpp (der, pem, ...), or
# "all": every target is built, then each runs for the given seconds in turn
# (make asan runs them all briefly) and the first that finds a crash fails.
# The build goes to build-fuzz/, new inputs to build-fuzz/corpus/<target>/
# (the seed corpus in tests/fuzz/corpus/<target>/ is read, not written), and
# crashes to build-fuzz/findings/<target>/; JOBS=n limits the build jobs.
# Copy a crash input that you fixed into the seed corpus: the normal build
# runs every seed as a test.
set -euo pipefail

if (($# < 1)); then
  echo "usage: $0 <target> [seconds] [libFuzzer options...]" >&2
  exit 2
fi
target=$1
seconds=${2:-600}
shift $(($# >= 2 ? 2 : 1))

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
if [[ $target == all ]]; then
  targets=()
  for source in "$root"/tests/fuzz/*_fuzz.cpp; do
    name=${source##*/}
    targets+=("${name%_fuzz.cpp}")
  done
elif [[ -f $root/tests/fuzz/${target}_fuzz.cpp ]]; then
  targets=("$target")
else
  echo "no fuzz target $target (tests/fuzz/${target}_fuzz.cpp)" >&2
  exit 2
fi

# clang-14 and its runtime libraries (libFuzzer, the sanitizers) are needed
# only here, so they are installed here when missing.
needed=()
for p in clang-14 libclang-rt-14-dev; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    needed+=("$p")
  fi
done
if ((${#needed[@]} > 0)); then
  echo "Installing: ${needed[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then
    sudo_cmd=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${needed[@]}"
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DQUOLT_LIBFUZZER=ON >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}" -j "${JOBS:-$(nproc)}"

for name in "${targets[@]}"; do
  corpus=$build/corpus/$name
  findings=$build/findings/$name
  mkdir -p "$corpus" "$findings"
  echo "== fuzz_$name for ${seconds}s"
  (cd "$findings" && "$build/tests/fuzz/fuzz_$name" "$corpus" "$root/tests/fuzz/corpus/$name" \
    -max_total_time="$seconds" -artifact_prefix="$findings/" -print_final_stats=1 "$@")
done
