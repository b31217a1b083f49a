#!/usr/bin/env bash
# Builds velk with warnings as errors and the address and undefined-behaviour
# sanitizers, then runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DVELK_WERROR=ON -DVELK_SANITIZE=ON >/dev/null
cmake --build build-test -j"$jobs"
cd build-test
ctest --output-on-failure -j"$jobs" --timeout 300
