#!/usr/bin/env bash
# The thread sanitizer over the tests that run library code on several
# threads at once: file ownership hand-on, services and handles shared by
# threads, the keep-alive thread of a remote service, and a waiting lock.
# Only the test programs that hold those tests are built, at -O1, to keep
# the stage to a few minutes of CPU on a small machine.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/setup.sh
jobs=${VELK_JOBS:-$(nproc)}
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DVELK_TSAN=ON \
  -DVELK_WERROR=ON >/dev/null
cmake --build build-tsan -j"$jobs" --target core_tests remote_tests platform_tests
tests='FileOwnership\.|ConcurrentWrites\.FourThreads|HandleCalls\.ThreadsOpenAndClose'
tests+='|Services\.DestroyWaits|Services\..*Affinity|RemoteService\.Destroy|KeepAliveTest\.'
tests+='|LocksTest\.WaitingLockWaits'
# halt_on_error: the first race fails the test that met it.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
(cd build-tsan && ctest --output-on-failure -j"$jobs" --timeout 300 -R "$tests" --no-tests=error)
