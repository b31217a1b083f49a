#!/usr/bin/env bash
# Builds the library and the velk command-line tool, then runs its demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVELK_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)"
./build/velk demo "$@"
