#!/usr/bin/env bash
# Fuzz smoke runs: builds the libFuzzer targets of tests/fuzz with clang and
# the address sanitizer in build-fuzz/, then runs each for 15 seconds from
# its seed corpus (tests/fuzz/corpus/TARGET, copied, so the repository's
# corpus stays as it is). A crash, a sanitizer report, a leak or an input
# slower than 10 s fails the stage. A longer run by hand, e.g. an hour:
#   build-fuzz/tests/fuzz/file_image_fuzz -max_total_time=3600 \
#     -timeout=10 DIR tests/fuzz/corpus/file_image
# (new inputs go to DIR; add the interesting ones to the corpus).
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/setup.sh clang
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELK_FUZZ=ON \
  -DVELK_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"${VELK_JOBS:-$(nproc)}" --target file_image_fuzz key_definition_fuzz
seconds="${VELK_FUZZ_SECONDS:-15}"
for target in file_image key_definition; do
  work=$(mktemp -d)
  cp tests/fuzz/corpus/"$target"/* "$work"/
  echo "== fuzz $target, ${seconds}s"
  ./build-fuzz/tests/fuzz/"$target"_fuzz -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$work" 2>&1 | tail -12
  status=${PIPESTATUS[0]}
  rm -rf "$work"
  if [ "$status" -ne 0 ]; then
    echo "fuzz target $target failed"
    exit 1
  fi
done
