#!/usr/bin/env bash
# Fuzz smoke runs: builds the libFuzzer targets of tests/fuzz with clang and
# the address sanitizer in build-fuzz/, then runs each for 15 seconds
# (VELK_FUZZ_SECONDS) from its seed corpus (tests/fuzz/corpus/TARGET,
# copied, so the repository's corpus stays as it is), as many at once as
# VELK_JOBS (default: the number of cores) allows. A crash, a sanitizer
# report, a leak, a failed check of a target or an input slower than 10 s
# fails the stage; the input is kept as build-fuzz/crash-TARGET-* (replay it
# with build-fuzz/tests/fuzz/TARGET_fuzz FILE). A longer run by hand:
# scripts/fuzz.sh.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/setup.sh clang
targets=(file_image key_definition remote_reply dictionary)
jobs="${VELK_JOBS:-$(nproc)}"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELK_FUZZ=ON \
  -DVELK_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$jobs" --target "${targets[@]/%/_fuzz}"
seconds="${VELK_FUZZ_SECONDS:-15}"
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# Runs one target in a scratch copy of its corpus; its output goes to a log.
run_target() {
  local target=$1 work
  work=$(mktemp -d)
  cp tests/fuzz/corpus/"$target"/* "$work"/
  local status=0
  ./build-fuzz/tests/fuzz/"$target"_fuzz -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=build-fuzz/crash-"$target"- \
    "$work" >"$logs/$target.log" 2>&1 || status=$?
  rm -rf "$work"
  return "$status"
}

failed=()
pids=()
names=()
for target in "${targets[@]}"; do
  # At most `jobs` runs at once: wait for the oldest before starting another.
  if [ "${#pids[@]}" -ge "$jobs" ]; then
    wait "${pids[0]}" || failed+=("${names[0]}")
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
  fi
  echo "== fuzz $target, ${seconds}s"
  run_target "$target" &
  pids+=($!)
  names+=("$target")
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || failed+=("${names[$i]}")
done
for target in "${targets[@]}"; do
  echo "== fuzz $target:"
  # A failed check or a sanitizer report says what went wrong early in the
  # log; the input that did it is kept as build-fuzz/crash-TARGET-*.
  grep -E '_fuzz: |ERROR|SUMMARY|Test unit written' "$logs/$target.log" || true
  tail -8 "$logs/$target.log"
done
if [ "${#failed[@]}" -ne 0 ]; then
  echo "fuzz targets failed: ${failed[*]}"
  exit 1
fi
