#!/usr/bin/env bash
# Builds velk with warnings as errors and the address and undefined-behaviour
# sanitizers, runs the whole test suite, then every further test stage in
# scripts/test_stages/ (thread-sanitizer build, Python package, fuzz smoke
# runs, ...) in name order. Any failing stage fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=${VELK_JOBS:-$(nproc)}
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DVELK_WERROR=ON -DVELK_SANITIZE=ON >/dev/null
cmake --build build-test -j"$jobs"
(cd build-test && ctest --output-on-failure -j"$jobs" --timeout 300)
shopt -s nullglob
for stage in scripts/test_stages/*.sh; do
  echo "== test stage: ${stage##*/}"
  started=$SECONDS
  bash "$stage"
  echo "== test stage ${stage##*/} took $((SECONDS - started)) s"
done
