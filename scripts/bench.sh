#!/usr/bin/env bash
# Builds velk and its benchmark in Release mode in build-bench/ and runs the
# benchmark with the arguments given (velk_bench --help lists them), e.g.
#   scripts/bench.sh --quick --runs 3
set -euo pipefail
cd "$(dirname "$0")/.."
# The build's packages and the peers' development packages.
bash scripts/setup.sh libsqlite3-dev liblmdb-dev libdb5.3-dev
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVELK_BENCH=ON -DVELK_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target velk_bench
exec ./build-bench/bench/velk_bench "$@"
