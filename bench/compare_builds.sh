#!/usr/bin/env bash
# Compares two builds of the library on bench/handle_concurrency_bench.cpp:
# builds kez_core (Release) of each revision, compiles this tree's benchmark
# against each, runs the two executables in turns and prints, per call and
# thread count, the median of each build and the ratio candidate/base.
#
#   bench/compare_builds.sh BASE_REV [CANDIDATE_REV]
#
# BASE_REV is checked out in a git worktree under build/bench-compare/; so is
# CANDIDATE_REV when given, otherwise the candidate is the working tree as it
# is. The worktrees are removed when the script ends; the builds, every run's
# output (logs/) and the gathered results stay in build/bench-compare/.
#
# Environment: ROUNDS (6) runs of each build per mode, taking turns and
# swapping which goes first every round; SECONDS_PER_CELL (0.5) per
# throughput cell; BENCH_ARGS, more arguments for every run (for example
# "--adds 20 --cap-seconds 2").
set -euo pipefail
shopt -s inherit_errexit

if [[ $# -lt 1 || $# -gt 2 ]]; then
    echo "usage: $0 BASE_REV [CANDIDATE_REV]" >&2
    exit 2
fi

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench_source=$repo/bench/handle_concurrency_bench.cpp
out=$repo/build/bench-compare
rounds=${ROUNDS:-6}
seconds=${SECONDS_PER_CELL:-0.5}
read -r -a extra <<<"${BENCH_ARGS:-}"
generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi

mkdir -p "$out"
created_worktrees=()
remove_worktrees() {
    for tree in "${created_worktrees[@]}"; do
        git -C "$repo" worktree remove --force "$tree" >/dev/null 2>&1 || true
    done
    git -C "$repo" worktree prune >/dev/null 2>&1 || true
}
trap remove_worktrees EXIT

# checkout NAME [REV]: sets `src_dir` to the source directory of build NAME,
# checking REV out into a worktree of its own first when one is given. Not
# called in a subshell, so that the worktree is remembered for removal.
checkout() {
    local name=$1 rev=${2:-}
    src_dir=$repo
    [[ -z $rev ]] && return
    local tree=$out/$name/src
    if [[ -e $tree ]]; then
        git -C "$repo" worktree remove --force "$tree" >/dev/null 2>&1 || rm -rf "$tree"
        git -C "$repo" worktree prune
    fi
    git -C "$repo" worktree add --detach --quiet "$tree" "$rev" >&2
    created_worktrees+=("$tree")
    src_dir=$tree
}

# describe [REV]: one line naming the revision, or the working tree.
describe() {
    if [[ -z ${1:-} ]]; then
        local dirty=""
        if [[ -n $(git -C "$repo" status --porcelain --untracked-files=no) ]]; then dirty=", with changes"; fi
        echo "working tree (HEAD $(git -C "$repo" log -1 --format='%h %s' | cut -c1-70)$dirty)"
    else
        git -C "$repo" log -1 --format='%h %s' "$1^{commit}" | cut -c1-80
    fi
}

# build NAME SOURCE: a small project that takes the library from SOURCE and
# compiles this tree's benchmark against it; prints the executable's path.
build() {
    local name=$1 source=$2
    local project=$out/$name/project build=$out/$name/build
    mkdir -p "$project"
    cat >"$project/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(kez_handle_bench LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
find_package(Threads REQUIRED)
add_subdirectory(${KEZ_SOURCE} kez EXCLUDE_FROM_ALL)
get_filename_component(bench_dir ${KEZ_BENCH_SOURCE} DIRECTORY)
add_executable(handle_concurrency_bench ${KEZ_BENCH_SOURCE})
target_include_directories(handle_concurrency_bench PRIVATE ${bench_dir})
target_compile_options(handle_concurrency_bench PRIVATE
  -ffp-contract=off -fno-fast-math -Wall -Wextra -Wpedantic -Wshadow -mavx2 -mfma)
target_link_libraries(handle_concurrency_bench PRIVATE kez_core Threads::Threads)
EOF
    cmake -S "$project" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
        -DKEZ_SOURCE="$source" -DKEZ_BENCH_SOURCE="$bench_source" \
        -DKEZ_BUILD_TESTS=OFF -DKEZ_BUILD_PYTHON=OFF -DKEZ_BUILD_BENCH=OFF >"$out/$name/configure.log"
    cmake --build "$build" --target handle_concurrency_bench -j "$(nproc)" >"$out/$name/build.log" ||
        { cat "$out/$name/build.log" >&2; exit 1; }
    echo "$build/handle_concurrency_bench"
}

base_rev=$1
candidate_rev=${2:-}
base_label=$(describe "$base_rev")
candidate_label=$(describe "$candidate_rev")

echo "building base: $base_label" >&2
checkout base "$base_rev"
base_exe=$(build base "$src_dir")
echo "building candidate: $candidate_label" >&2
checkout candidate "$candidate_rev"
candidate_exe=$(build candidate "$src_dir")
remove_worktrees
created_worktrees=()

rm -rf "$out/logs" "$out/results"
mkdir -p "$out/logs" "$out/results"
: >"$out/results/base.txt"
: >"$out/results/candidate.txt"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date +%s)

run() {  # run NAME EXE MODE ROUND
    local name=$1 exe=$2 mode=$3 round=$4
    local log=$out/logs/$name-$mode-$round.txt
    # From the build's own directory, so that anything the library writes
    # into the working directory stays there.
    (cd "$out/$name" && "$exe" "--$mode" --seconds "$seconds" "${extra[@]}") >"$log"
    grep '^RESULT ' "$log" | cut -d' ' -f2- >>"$out/results/$name.txt"
}

for ((round = 1; round <= rounds; ++round)); do
    if ((round % 2 == 1)); then order=(base candidate); else order=(candidate base); fi
    for mode in throughput writer-wait; do
        for name in "${order[@]}"; do
            if [[ $name == base ]]; then exe=$base_exe; else exe=$candidate_exe; fi
            echo "round $round/$rounds: $mode, $name" >&2
            run "$name" "$exe" "$mode" "$round"
        done
    done
done

elapsed=$(($(date +%s) - started))
echo
echo "base:      $base_label"
echo "candidate: $candidate_label"
echo "$rounds rounds per build and mode, taking turns; $(nproc) logical CPUs;" \
    "load average $load_before before, $(cut -d' ' -f1-3 /proc/loadavg) after; ${elapsed} s of runs"
echo "median of the rounds; spread = (max - min) / median; every run's output in $out/logs"

awk '
    FNR == 1 { build = (FILENAME ~ /candidate\.txt$/) ? "c" : "b" }
    {
        key = $1 " " $2
        if (!(key in seen)) { seen[key] = 1; keys[++nkeys] = key }
        n[key, build]++
        v[key, build, n[key, build]] = $3
    }
    function median(key, build,    count, i, j, x, a) {
        count = n[key, build]
        if (count == 0) return "nan"
        for (i = 1; i <= count; ++i) a[i] = v[key, build, i] + 0
        for (i = 2; i <= count; ++i) {
            x = a[i]
            for (j = i - 1; j >= 1 && a[j] > x; --j) a[j + 1] = a[j]
            a[j + 1] = x
        }
        low[build] = a[1]; high[build] = a[count]
        if (count % 2 == 1) return a[(count + 1) / 2]
        return (a[count / 2] + a[count / 2 + 1]) / 2
    }
    function spread(m, build) { return m > 0 ? sprintf("%5.1f%%", 100 * (high[build] - low[build]) / m) : "    -" }
    function row(label, threads, key, format,    mb, mc, sb, sc, ratio) {
        mb = median(key, "b"); sb = spread(mb, "b")
        mc = median(key, "c"); sc = spread(mc, "c")
        ratio = (mb > 0) ? sprintf("%8.3f", mc / mb) : "       -"
        printf "%-34s %7s " format " %s " format " %s %s\n", label, threads, mb, sb, mc, sc, ratio
    }
    END {
        print ""
        print "Calls per second of one handle (higher is better)"
        printf "%-34s %7s %14s %6s %14s %6s %8s\n", "call", "threads", "base", "spread", "candidate", "spread", "cand/base"
        for (k = 1; k <= nkeys; ++k) {
            split(keys[k], part, " ")
            if (part[1] !~ /_calls_per_s$/) continue
            name = part[1]; sub(/_calls_per_s$/, "", name)
            row(name, part[2], keys[k], "%14.0f")
        }
        print ""
        print "Writer wait: add_vector latency alone and beside export loops (threads = export loops; lower is better,"
        print "except exports_per_s and the count of adds timed)"
        printf "%-34s %7s %14s %6s %14s %6s %8s\n", "measurement", "loops", "base", "spread", "candidate", "spread", "cand/base"
        for (k = 1; k <= nkeys; ++k) {
            split(keys[k], part, " ")
            if (part[1] ~ /_calls_per_s$/) continue
            row(part[1], part[2], keys[k], "%14.3f")
        }
        print "(add_under_exports_capped 1: an add waited past the cap, the exports were stopped to let it in"
        print "and the phase ended, so the latencies under exports are lower bounds set by the cap)"
    }
' "$out/results/base.txt" "$out/results/candidate.txt"
