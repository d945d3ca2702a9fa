#!/usr/bin/env bash
# Prepares a machine for building pykez; safe to run any number of times.
# Installs Debian packages and creates the CPython 3.10 venv only when missing.
# Sourced by the other scripts: leaves ROOT, VENV and PY set.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"

find_python310() {
    local root
    root="$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")"
    if [[ -n "${PYENV_VERSION:-}" && "$PYENV_VERSION" == 3.10* && -x "$root/versions/$PYENV_VERSION/bin/python3.10" ]]; then
        echo "$root/versions/$PYENV_VERSION/bin/python3.10"
        return
    fi
    local candidate
    candidate="$(ls -d "$root"/versions/3.10.*/bin/python3.10 2>/dev/null | sort -V | tail -n 1 || true)"
    if [[ -z "$candidate" ]]; then
        echo "error: CPython 3.10 not found under $root/versions (install it with 'pyenv install 3.10')" >&2
        exit 1
    fi
    echo "$candidate"
}

ensure_debian_packages() {
    local missing=()
    for package in nlohmann-json3-dev libgtest-dev qemu-user "$@"; do
        dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
    done
    [[ ${#missing[@]} -eq 0 ]] && return
    local sudo=""
    [[ $(id -u) -ne 0 ]] && sudo="sudo"
    echo "installing Debian packages: ${missing[*]}"
    if ! $sudo apt-get install -y -q "${missing[@]}" >/dev/null; then
        $sudo apt-get update -q >/dev/null
        $sudo apt-get install -y -q "${missing[@]}" >/dev/null
    fi
}

ensure_venv() {
    local python
    python="$(find_python310)"
    if [[ ! -x "$VENV/bin/python" ]] || ! "$VENV/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 10))'; then
        rm -rf "$VENV"
        "$python" -m venv "$VENV"
    fi
    local stamp="$VENV/.requirements-installed"
    if [[ ! -f "$stamp" ]] || ! cmp -s "$ROOT/requirements-dev.txt" "$stamp"; then
        "$VENV/bin/python" -m pip install -q --upgrade pip
        "$VENV/bin/python" -m pip install -q -r "$ROOT/requirements-dev.txt"
        cp "$ROOT/requirements-dev.txt" "$stamp"
    fi
    PY="$VENV/bin/python"
    export PATH="$VENV/bin:$PATH"
}

install_module() {
    "$PY" -m pip install -q --no-build-isolation "$ROOT"
}
