#!/usr/bin/env bash
# Installs everything that is missing, builds pykez and runs the quickstart.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bootstrap.sh"
ensure_debian_packages
ensure_venv
install_module
cd "$ROOT"
"$PY" examples/quickstart.py
