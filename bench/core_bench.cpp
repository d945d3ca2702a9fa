// Distance kernels and exhaustive search, beside plain loops over the same
// bytes, so the table shows how close the kernels come to the machine.

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "bench_util.hpp"
#include "kez/distance.hpp"
#include "kez/vector_ops.hpp"

namespace {

using kez::DistanceMetric;

// A plain reference loop for the same dot product. It is noinline so that it stays a real call, as
// the kernels are.
__attribute__((noinline)) float scalar_dot(const float* a, const float* b, std::size_t n) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

// For each dimension, times every kernel on the same two Gaussian vectors and prints the median
// nanoseconds per call of each.
void kernel_table() {
    std::printf("Distance kernels (ns per call, median of 5 rounds)\n");
    std::printf("%6s %12s %12s %12s %12s %12s %14s\n", "dim", "dot", "l2_squared", "cosine", "compute(L2)",
                "scalar dot", "dot GFLOP/s");
    for (std::uint32_t dim : {128u, 384u, 512u}) {
        const auto a = bench::gaussian_floats(dim, 1);
        const auto b = bench::gaussian_floats(dim, 2);
        const kez::VectorView va{a.data(), dim}, vb{b.data(), dim};
        // The call count falls as the dimension rises, so each round reads about the same number
        // of bytes. Dimension 128 gives 15625 × 64 = 1,000,000 calls and dimension 512 gives 3906
        // × 64 = 249,984.
        const int calls = 2'000'000 / static_cast<int>(dim) * 64;
        auto time = [&](auto fn) { return 1e9 * bench::seconds_per_call(fn, calls); };
        const double dot = time([&] { bench::keep(kez::dot_product(va, vb)); });
        const double l2 = time([&] { bench::keep(kez::l2_squared_distance(va, vb)); });
        const double cos = time([&] { bench::keep(kez::cosine_distance(va, vb)); });
        const double dist = time([&] { bench::keep(kez::compute_distance(va, vb, DistanceMetric::L2)); });
        const double scalar = time([&] { bench::keep(scalar_dot(a.data(), b.data(), dim)); });
        // A dot product over dim values costs dim multiplies and dim adds, and flops per
        // nanosecond equals GFLOP/s. For example, dimension 512 in 40 ns prints 25.60.
        std::printf("%6u %12.1f %12.1f %12.1f %12.1f %12.1f %14.2f\n", dim, dot, l2, cos, dist, scalar,
                    2.0 * dim / dot);
    }
    std::printf("\n");
}

// The search as it was: one compute_distance per vector (the cosine reads
// each vector twice and the query's norm every time), every hit kept, then a
// partial sort.
std::vector<kez::SearchResult> one_at_a_time_knn(kez::VectorView q, const std::vector<kez::Vector>& vectors,
                                                 std::size_t k, DistanceMetric metric) {
    // Reserves one hit per vector because every distance is kept until the sort.
    std::vector<kez::SearchResult> hits;
    hits.reserve(vectors.size());
    for (std::size_t i = 0; i < vectors.size(); ++i)
        hits.push_back({i, kez::compute_distance(q, vectors[i], metric)});
    // Clamps k to the number of vectors. A k larger than the set returns every vector sorted, and
    // an empty set returns an empty list.
    const auto keep = static_cast<std::ptrdiff_t>(std::min(k, hits.size()));
    std::partial_sort(hits.begin(), hits.begin() + keep, hits.end(),
                      [](const auto& x, const auto& y) { return x.distance < y.distance; });
    hits.resize(static_cast<std::size_t>(keep));
    return hits;
}

// Times brute_force_knn and the one-at-a-time loop for several metrics beside two plain reads of
// the same data. All passes take turns in a single interleaved run.
void exhaustive_table() {
    constexpr std::uint32_t dim = 512;
    constexpr std::size_t count = 100'000;
    // Each vector has its own storage, filled from one Gaussian buffer of count × dim values.
    std::vector<kez::Vector> vectors(count, kez::Vector(dim));
    const auto values = bench::gaussian_floats(count * dim, 3);
    for (std::size_t i = 0; i < count; ++i) {
        std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(i * dim), dim, vectors[i].data.begin());
    }
    const auto query = bench::gaussian_floats(dim, 4);
    const kez::VectorView q{query.data(), dim};
    // The total is 100,000 × 512 × 4 bytes = 204.8 MB, which prints as 205.
    const double bytes = static_cast<double>(count) * dim * sizeof(float);

    // The plain read walks the same vectors, one heap block each, like the search.
    std::vector<std::function<void()>> passes = {
        [&] {
            float total = 0.0f;
            for (const auto& v : vectors) total += bench::sequential_read(v.data.data(), dim);
            bench::keep(total);
        },
        [&] { bench::keep(bench::sequential_read(values.data(), values.size())); },
    };
    // Names and passes line up by index, so every push to one is matched by a push to the other.
    std::vector<const char*> names = {"plain read, same vectors", "plain read, contiguous buffer"};
    for (auto [name, metric] : {std::pair{"brute_force_knn L2", DistanceMetric::L2},
                                std::pair{"brute_force_knn L2Squared", DistanceMetric::L2Squared},
                                std::pair{"brute_force_knn DotProduct", DistanceMetric::DotProduct},
                                std::pair{"brute_force_knn Cosine", DistanceMetric::Cosine}}) {
        names.push_back(name);
        // metric is copied into the lambda because the loop binding ends with each iteration. q
        // and vectors are taken by reference and outlive every timed call.
        passes.push_back([&, metric] { bench::keep(kez::brute_force_knn(q, vectors, 10, metric)); });
    }
    for (auto [name, metric] : {std::pair{"one at a time L2", DistanceMetric::L2},
                                std::pair{"one at a time DotProduct", DistanceMetric::DotProduct},
                                std::pair{"one at a time Cosine", DistanceMetric::Cosine}}) {
        names.push_back(name);
        passes.push_back([&, metric] { bench::keep(one_at_a_time_knn(q, vectors, 10, metric)); });
    }
    // Runs fifteen rounds and keeps each pass's fastest round.
    const auto seconds = bench::interleaved_best_seconds(passes, 15);

    std::printf("Exhaustive kNN, %zu vectors of dimension %u (%.0f MB), k = 10, best of 15 taking turns\n",
                count, dim, bytes / 1e6);
    std::printf("%-34s %12s %12s %14s\n", "pass", "ms/query", "GB/s", "of plain read");
    for (std::size_t p = 0; p < passes.size(); ++p) {
        // The last column is the first pass's time divided by this pass's time. The same-vectors
        // plain read therefore prints 100%, and a pass twice as slow prints 50%.
        std::printf("%-34s %12.2f %12.2f %13.0f%%\n", names[p], 1e3 * seconds[p], bytes / seconds[p] / 1e9,
                    100.0 * seconds[0] / seconds[p]);
    }
    std::printf(
        "(brute_force_knn reads every stored vector once, four vectors side by side; \"one at a time\" is "
        "the "
        "plain loop it replaced.)\n");
}

}  // namespace

int main() {
    kernel_table();
    exhaustive_table();
    return 0;
}
