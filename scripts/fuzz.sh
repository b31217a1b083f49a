#!/usr/bin/env bash
# A longer fuzz run by hand, e.g. before a release:
#   scripts/fuzz.sh                      every target, an hour each
#   scripts/fuzz.sh remote_reply 600     one target, ten minutes
# Targets: file_image, key_definition, remote_reply, dictionary (tests/fuzz).
# Builds them as the CI stage does (build-fuzz/), then fuzzes each in turn
# from its seed corpus; the inputs found are kept in build-fuzz/found/TARGET
# (a later run goes on from them) and a crash is written to
# build-fuzz/crash-TARGET-*. Replay one input with
#   build-fuzz/tests/fuzz/TARGET_fuzz FILE
# (VELK_FUZZ_TRACE=1 makes remote_reply print every call's result). Mend
# what a crash shows with a regression test in the normal suite; add an
# input to tests/fuzz/corpus/TARGET only when it reaches code the seeds do
# not.
set -euo pipefail
cd "$(dirname "$0")/.."
all=(file_image key_definition remote_reply dictionary)
targets=("${1:-all}")
[ "${targets[0]}" = all ] && targets=("${all[@]}")
seconds="${2:-3600}"
bash scripts/setup.sh clang
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELK_FUZZ=ON \
  -DVELK_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"${VELK_JOBS:-$(nproc)}" --target "${targets[@]/%/_fuzz}"
status=0
for target in "${targets[@]}"; do
  found=build-fuzz/found/"$target"
  mkdir -p "$found"
  echo "== fuzz $target, ${seconds}s"
  ./build-fuzz/tests/fuzz/"$target"_fuzz -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix=build-fuzz/crash-"$target"- \
    "$found" tests/fuzz/corpus/"$target" || status=1
done
exit $status
