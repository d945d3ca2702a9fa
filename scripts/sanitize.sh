#!/usr/bin/env bash
# Builds and runs the C++ suite under AddressSanitizer and UBSan, then the
# concurrency tests under ThreadSanitizer (only those: the rest is single-
# threaded, and a TSan run of everything would only cost CI time).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bootstrap.sh"
ensure_debian_packages
ensure_venv
BUILD="$ROOT/build/sanitize"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKEZ_SANITIZE=ON -DKEZ_BUILD_PYTHON=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)"

# Readers querying while writers add, remove and sync, and look-ups waiting
# for a busy lock elsewhere; any report fails.
TSAN_BUILD="$ROOT/build/tsan"
cmake -S "$ROOT" -B "$TSAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEZ_TSAN=ON -DKEZ_BUILD_PYTHON=OFF \
    >/dev/null
cmake --build "$TSAN_BUILD" -j "$(nproc)" --target kez_tests
# Through CTest, so that each test has its time limit and a deadlock fails
# with the test's name.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir "$TSAN_BUILD" --output-on-failure -j "$(nproc)" -R 'Concurren|DatabaseLookUpWaitPlace'
