// Element-wise arithmetic, mean and exhaustive search. Kept on the baseline
// instruction set: only the kernels are AVX code, so that no inline library
// function instantiated here can come out of the link as AVX code.
#include "kez/vector_ops.hpp"

#include <algorithm>
#include <cmath>

#include "core/exhaustive_search.hpp"
#include "kez/distance.hpp"

namespace kez {
namespace {

template <class Op>
Vector elementwise(VectorView a, VectorView b, Op op) {
    // A length mismatch and two empty inputs give the same empty result.
    if (a.size != b.size || a.size == 0) return Vector{};
    Vector out(a.size);
    for (std::uint32_t i = 0; i < a.size; ++i) out.data[i] = op(a.data[i], b.data[i]);
    return out;
}

}  // namespace

Vector add(VectorView a, VectorView b) {
    return elementwise(a, b, [](float x, float y) { return x + y; });
}

Vector subtract(VectorView a, VectorView b) {
    return elementwise(a, b, [](float x, float y) { return x - y; });
}

Vector multiply(VectorView a, VectorView b) {
    return elementwise(a, b, [](float x, float y) { return x * y; });
}

Vector add_scaled(VectorView a, VectorView b, float s) {
    // std::fma computes x + s·y with a single rounding.
    return elementwise(a, b, [s](float x, float y) { return std::fma(s, y, x); });
}

Vector normalized(VectorView v) {
    // The copy goes through normalize(), so an empty view gives an empty Vector, and by the shared
    // NORM_EPSILON rule a near-zero vector keeps its values.
    Vector copy(v.size);
    for (std::uint32_t i = 0; i < v.size; ++i) copy.data[i] = v.data[i];
    normalize(copy);
    return copy;
}

Vector scale(VectorView v, float s) {
    if (v.size == 0) return Vector{};
    Vector out(v.size);
    for (std::uint32_t i = 0; i < v.size; ++i) out.data[i] = v.data[i] * s;
    return out;
}

Vector mean(std::span<const Vector> vectors) {
    if (vectors.empty()) return Vector{};
    // The dimension is taken from the first vector, and any vector of another dimension is skipped
    // in the sum.
    const std::uint32_t dim = vectors.front().dim;
    Vector out(dim);
    for (const Vector& v : vectors) {
        if (v.dim != dim) continue;
        for (std::uint32_t i = 0; i < dim; ++i) out.data[i] += v.data[i];
    }
    // The divisor counts every vector passed, and multiplying by the reciprocal replaces a
    // division per element. Example: [2,4] and [6,8] sum to [8,12], and × 0.5 gives [4,6].
    const float reciprocal = 1.0f / static_cast<float>(vectors.size());
    for (float& x : out.data) x *= reciprocal;
    return out;
}

std::vector<float> batch_distance(VectorView query, std::span<const Vector> vectors, DistanceMetric metric) {
    std::vector<float> out(vectors.size());
    // scan_distances reads each vector through the index accessor and reports distances in blocks.
    // Each block is copied into out starting at the position of its first vector.
    detail::scan_distances(
        query, vectors.size(), metric, [&](std::size_t i) { return vectors[i].view(); },
        [&](std::size_t first, const float* distances, std::size_t n) {
            std::copy_n(distances, n, out.begin() + static_cast<std::ptrdiff_t>(first));
        });
    return out;
}

// Ties in distance come out by position, lowest first.
std::vector<SearchResult> brute_force_knn(VectorView query, std::span<const Vector> vectors, std::uint64_t k,
                                          DistanceMetric metric) {
    // The accessor captures vectors by reference, so the span must stay valid only for this call.
    return detail::exhaustive_knn(query, vectors.size(), k, metric,
                                  [&](std::size_t i) { return vectors[i].view(); });
}

}  // namespace kez
