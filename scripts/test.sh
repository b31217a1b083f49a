#!/usr/bin/env bash
# Builds velk with warnings as errors and the address and undefined-behaviour
# sanitizers, runs the whole test suite, then every further test stage in
# scripts/test_stages/ (thread-sanitizer build, Python package, fuzz smoke
# runs, ...) in name order. Any failing stage fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=${VELK_JOBS:-$(nproc)}
# Runs a part of the test run and prints its wall time and the CPU time it
# used with its children (the figures by which the run is fitted to a small
# CI machine).
timed() {
  local TIMEFORMAT="== $1 took %0R s (CPU: %0U s user, %0S s system)"
  shift
  time "$@"
}
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DVELK_WERROR=ON -DVELK_SANITIZE=ON >/dev/null
timed "sanitizer build" cmake --build build-test -j"$jobs"
timed "sanitizer tests" bash -c "cd build-test && ctest --output-on-failure -j$jobs --timeout 300"
shopt -s nullglob
for stage in scripts/test_stages/*.sh; do
  echo "== test stage: ${stage##*/}"
  timed "test stage ${stage##*/}" bash "$stage"
done
