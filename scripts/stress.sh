#!/usr/bin/env bash
# The release check of atomic calls: the kill loops of the test suite with
# 10,000 kills per run (fixed-record, map-based, a file held exclusively,
# and an indexed file) on the sanitizer build. Takes about an hour; set VELK_KILLS
# for another count, e.g. VELK_KILLS=2000 scripts/stress.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DVELK_WERROR=ON -DVELK_SANITIZE=ON >/dev/null
cmake --build build-test -j"${VELK_JOBS:-$(nproc)}" --target core_tests
export VELK_KILLS="${VELK_KILLS:-10000}"
status=0
for run in FixedRecordFileSurvivesEveryKill MapBasedFileSurvivesEveryKill \
           AFileHeldExclusivelyStaysSoundThroughEveryKill IndexedFileSurvivesEveryKill; do
  echo "== $run, $VELK_KILLS kills"
  ./build-test/tests/core_tests --gtest_filter="Modes/KillLoop.$run/*" || status=1
done
exit $status
