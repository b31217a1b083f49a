#!/usr/bin/env bash
# The keyed and C API suites again, with no file map: every read goes through
# the positioned-read path. Reuses the sanitizer build of scripts/test.sh
# (build-test/, already built); VELK_TEST_READ_MAP=off switches the map off in
# every test program. The remote instantiations (their server runs with its
# own map settings) and the kill loops (which prove atomicity, not reads) run
# once, in the main pass, to keep the stage short.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=${VELK_JOBS:-$(nproc)}
cmake --build build-test -j"$jobs"
cd build-test
VELK_TEST_READ_MAP=off ctest --output-on-failure -j"$jobs" --timeout 300 -L '^(keyed|core|c_api)$' \
  -E '(Tcp|Tls)( |$)|KillLoop|KilledWriter'
