#!/usr/bin/env bash
# Installs everything that is missing, builds pykez and runs the two tours:
# the vector database, then hybrid search over the same notes.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bootstrap.sh"
ensure_debian_packages
ensure_venv
install_module
cd "$ROOT"
"$PY" examples/quickstart.py
"$PY" examples/hybrid_search.py
