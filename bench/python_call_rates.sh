#!/usr/bin/env bash
# Single-thread call rates of the cheap calls of the Python module, this
# working tree beside another revision, in one run:
#
#   bench/python_call_rates.sh BASE_REV [python_call_rates.py arguments]
#
# Builds the module of BASE_REV (checked out in a git worktree under
# build/py-base/src, removed again once it is built) into build/py-base, and
# the working tree's into build/py-bench, both Release as `pip install .`
# builds it, then runs bench/python_call_rates.py on the two, each in
# processes of its own. BUILD_ONLY=1 stops after the builds (the base
# module then stays in build/py-base/module for other uses).
set -euo pipefail
shopt -s inherit_errexit

if [[ $# -lt 1 ]]; then
    echo "usage: $0 BASE_REV [python_call_rates.py arguments]" >&2
    exit 2
fi
base_rev=$1
shift

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
python=${PYTHON:-$repo/.venv/bin/python}
pybind11_dir=$("$python" -m pybind11 --cmakedir)
generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi

tree=$repo/build/py-base/src
remove_worktree() {
    git -C "$repo" worktree remove --force "$tree" >/dev/null 2>&1 || true
    git -C "$repo" worktree prune >/dev/null 2>&1 || true
}
trap remove_worktree EXIT

# build_module SOURCE OUT: the module of SOURCE, built in OUT/build and
# copied alone into OUT/module.
build_module() {
    local source=$1 out=$2
    cmake -S "$source" -B "$out/build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
        -DKEZ_BUILD_TESTS=OFF -DKEZ_BUILD_BENCH=OFF -DKEZ_BUILD_PYTHON=ON \
        -DPython_EXECUTABLE="$python" -Dpybind11_DIR="$pybind11_dir" >/dev/null
    cmake --build "$out/build" --target pykez >/dev/null
    rm -rf "$out/module"
    mkdir -p "$out/module"
    cp "$out"/build/bindings/python/pykez*.so "$out/module/"
}

remove_worktree
rm -rf "$tree"
git -C "$repo" worktree add --detach --quiet "$tree" "$base_rev"
echo "building $(git -C "$repo" log -1 --format='%h %s' "$base_rev^{commit}" | cut -c1-70)" >&2
build_module "$tree" "$repo/build/py-base"
remove_worktree
echo "building the working tree" >&2
build_module "$repo" "$repo/build/py-bench"
[[ ${BUILD_ONLY:-0} == 1 ]] && exit 0

"$python" "$repo/bench/python_call_rates.py" \
    --build "base $base_rev=$repo/build/py-base/module" \
    --build "candidate=$repo/build/py-bench/module" "$@"
