// Flat index search at 100k x 512 beside a plain sequential read of the same
// bytes and beside NumPy's exact search (matrix-vector product and
// argpartition) on the same data, all in one run. NumPy runs through the
// worktree's .venv (or $KEZ_BENCH_PYTHON), once on one thread like us and
// once with its BLAS threads.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "kez/flat_index.hpp"
#include "kez/row_buffer.hpp"

namespace {

using kez::DistanceMetric;

constexpr std::uint32_t DIM = 512;
constexpr std::size_t COUNT = 100'000;
constexpr std::uint64_t K = 10;
// Five turns; in each, NumPy (in its own process) and every pass here run
// three queries. Best of the fifteen for each.
constexpr int TURNS = 5;
constexpr int QUERIES_PER_TURN = 3;

// One NumPy process's result: its best query time in milliseconds and the ids it found. An ms of 0
// means no result.
struct NumpyRun {
    double ms = 0.0;
    std::vector<std::uint64_t> ids;
};

// The environment variable wins when set; otherwise the path points into the virtual environment
// under the source directory macro.
std::string python_path() {
    if (const char* configured = std::getenv("KEZ_BENCH_PYTHON")) return configured;
    return std::string(KEZ_SOURCE_DIR) + "/.venv/bin/python";
}

// Writes the layout the Python script reads: two 64-bit unsigned counts (rows, then columns),
// every row's floats, then the query's floats, all in host byte order at 4 bytes per float.
void write_data(const std::filesystem::path& path, const std::vector<float>& values,
                const std::vector<float>& query) {
    std::ofstream out(path, std::ios::binary);
    const std::uint64_t shape[2] = {COUNT, DIM};
    out.write(reinterpret_cast<const char*>(shape), sizeof(shape));
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
    out.write(reinterpret_cast<const char*>(query.data()), static_cast<std::streamsize>(query.size() * 4));
}

// Runs bench/numpy_exact.py; an empty result when Python or NumPy is missing.
NumpyRun run_numpy(const std::filesystem::path& data, const char* environment) {
    // The environment text prefixes the command as shell variable assignments. The interpreter,
    // script and data paths are single-quoted, and the last argument is the number of queries.
    const std::string command = std::string(environment) + " '" + python_path() + "' '" + KEZ_SOURCE_DIR +
                                "/bench/numpy_exact.py' '" + data.string() + "' " +
                                std::to_string(QUERIES_PER_TURN);
    NumpyRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char line[4096] = {};
    // Reads only the first output line, which holds the time followed by the ids.
    const bool got = std::fgets(line, sizeof(line), pipe) != nullptr;
    ::pclose(pipe);
    // With no pipe or no output, ms stays 0, which main treats as no run.
    if (!got) return run;
    std::istringstream in(line);
    in >> run.ms;
    for (std::uint64_t id = 0; in >> id;) run.ids.push_back(id);
    return run;
}

}  // namespace

int main() {
    const auto values = bench::gaussian_floats(COUNT * DIM, 3);
    const auto query = bench::gaussian_floats(DIM, 4);
    const kez::VectorView q{query.data(), DIM};
    const double bytes = static_cast<double>(values.size()) * sizeof(float);

    // The process id in the name keeps concurrent runs from sharing one file.
    const auto data_path =
        std::filesystem::temp_directory_path() / ("kez_flat_bench_" + std::to_string(::getpid()));
    write_data(data_path, values, query);

    // The same bytes in a buffer laid out as the flat index lays out its own,
    // and in an ordinary vector.
    kez::RowBuffer same_layout;
    // Holds the same values as values, for a plain read of an index-style buffer.
    same_layout.append(values.data(), values.size());
    std::vector<std::function<void()>> passes = {
        [&] { bench::keep(bench::sequential_read(same_layout.data(), same_layout.size())); },
        [&] { bench::keep(bench::sequential_read(values.data(), values.size())); },
    };
    std::vector<const char*> names = {"plain read, the index's buffer (huge pages)",
                                      "plain read, std::vector (4 KiB pages)"};
    // Every index is built before any pass takes a reference to one, because emplace_back may move
    // the elements and an earlier reference would dangle.
    std::vector<kez::FlatIndex> indexes;
    for (auto [name, metric] : {std::pair{"FlatIndex::search L2", DistanceMetric::L2},
                                std::pair{"FlatIndex::search L2Squared", DistanceMetric::L2Squared},
                                std::pair{"FlatIndex::search DotProduct", DistanceMetric::DotProduct},
                                std::pair{"FlatIndex::search Cosine", DistanceMetric::Cosine}}) {
        kez::FlatIndex& index = indexes.emplace_back(DIM, metric);
        for (std::size_t i = 0; i < COUNT; ++i) {
            // Ids are the row positions 0 to COUNT - 1. Any failed add exits with status 1.
            if (!index.add(i, {values.data() + i * DIM, DIM})) return 1;
        }
        names.push_back(name);
    }
    for (const kez::FlatIndex& index : indexes) {
        // Each pass holds its own index by reference; indexes is not resized after this point.
        passes.push_back([&] { bench::keep(index.search(q, K)); });
    }
    std::vector<double> seconds(passes.size(), 1e300);
    // Starts at 1e300, so any positive time replaces it.
    NumpyRun numpy_one{1e300, {}};
    NumpyRun numpy_all{1e300, {}};
    for (int turn = 0; turn < TURNS; ++turn) {
        const NumpyRun one =
            run_numpy(data_path, "OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 MKL_NUM_THREADS=1");
        // Keeps the fastest run together with its ids, skipping failed runs whose ms is 0.
        if (one.ms > 0 && one.ms < numpy_one.ms) numpy_one = one;
        const NumpyRun all = run_numpy(data_path, "");
        if (all.ms > 0 && all.ms < numpy_all.ms) numpy_all = all;
        // Runs three interleaved rounds per turn. Across five turns, each pass keeps its best of
        // fifteen.
        const auto turn_seconds = bench::interleaved_best_seconds(passes, QUERIES_PER_TURN);
        for (std::size_t p = 0; p < passes.size(); ++p) seconds[p] = std::min(seconds[p], turn_seconds[p]);
    }
    std::filesystem::remove(data_path);
    // When no single-thread run succeeded, ms is set to 0, so the ratio column and the NumPy rows
    // are skipped.
    if (numpy_one.ids.empty()) numpy_one.ms = 0;

    std::printf(
        "Flat index, %zu vectors of dimension %u (%.0f MB), k = %llu, best of %d queries taking turns\n",
        COUNT, DIM, bytes / 1e6, static_cast<unsigned long long>(K), TURNS * QUERIES_PER_TURN);
    std::printf("%-44s %10s %8s %10s %12s\n", "pass", "ms/query", "GB/s", "of read", "vs NumPy 1t");
    auto row = [&](const char* name, double s) {
        // Shows how many times faster than single-thread NumPy the pass is. NumPy at 20 ms against
        // 0.010 s prints 2.00x, and 0 means NumPy did not run.
        const double ratio = numpy_one.ms > 0 ? numpy_one.ms / (1e3 * s) : 0.0;
        std::printf("%-44s %10.2f %8.2f %9.0f%% %11.2fx\n", name, 1e3 * s, bytes / s / 1e9,
                    100.0 * seconds[0] / s, ratio);
    };
    for (std::size_t p = 0; p < passes.size(); ++p) row(names[p], seconds[p]);
    std::vector<std::uint64_t> dot_ids;
    // indexes[2] is the DotProduct index, whose ranking is compared with NumPy's product ranking.
    for (const auto& hit : indexes[2].search(q, K)) dot_ids.push_back(hit.id);
    if (numpy_one.ms > 0) {
        auto numpy_row = [&](const char* name, const NumpyRun& run) { row(name, run.ms / 1e3); };
        numpy_row("NumPy rows @ q + argpartition, 1 thread", numpy_one);
        numpy_row("NumPy rows @ q + argpartition, BLAS threads", numpy_all);
        std::printf("NumPy's dot-product top %llu %s the flat index's.\n", static_cast<unsigned long long>(K),
                    numpy_one.ids == dot_ids ? "equals" : "DIFFERS FROM");
    } else {
        std::printf("(NumPy not run: set KEZ_BENCH_PYTHON to a Python with NumPy.)\n");
    }
    return 0;
}
