#!/usr/bin/env bash
# Builds and runs the C++ suite under AddressSanitizer and UBSan.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bootstrap.sh"
ensure_debian_packages
ensure_venv
BUILD="$ROOT/build/sanitize"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKEZ_SANITIZE=ON -DKEZ_BUILD_PYTHON=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)"
