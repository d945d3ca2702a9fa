#!/usr/bin/env bash
# Installs everything that is missing, then builds and runs every test:
# the C++ suite (CTest), once optimised and once under AddressSanitizer and
# UBSan, its concurrency tests under ThreadSanitizer, and the Python suite
# (pytest) against `pip install .`.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bootstrap.sh"
ensure_debian_packages
ensure_venv

JOBS="$(nproc)"
BUILD="$ROOT/build/tests"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEZ_BUILD_PYTHON=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS"
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS"

"$ROOT/scripts/sanitize.sh"

install_module
cd "$ROOT"
"$PY" -m pytest -q tests/python
