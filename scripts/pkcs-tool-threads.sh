#!/usr/bin/env bash
# pkcs11-tool's thread test against the Kamvo module, several runs in a row:
#
#   scripts/pkcs-tool-threads.sh [runs] [build folder]
#
# make test runs it once. Threads that initialise the module while others
# list its slots race differently each time, so a change to the module's
# start-up, its slot table or its locking deserves this longer run (5 by
# default; each may take up to half a minute, since the tool waits 30 s for
# a thread still at work). The test runs through ctest in its program's
# folder, with the pcscd lock and environment the suite gives it.
set -euo pipefail

runs=${1:-5}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$root/build}

if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target kamvo_module_tests pkcs11-kamvo
cd "$build/pkcs11-module/entry"
QUOLT_THREAD_TEST_RUNS=$runs ctest --output-on-failure --no-tests=error \
  -R '^KamvoModuleIntegration\.PkcsToolThreadsShareOneInitialisation$'
