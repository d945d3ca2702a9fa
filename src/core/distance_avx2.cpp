// Distance kernels. This translation unit is compiled with AVX2 and FMA
// enabled, so it works on raw pointers only and calls no inline function of
// another header (not even std::sqrt): an inline function emitted here could
// otherwise be picked by the linker for baseline code. A build test checks
// that the object defines no weak symbol. The module refuses an older
// processor before any of this runs.
#include <immintrin.h>

#include <cfloat>
#include <cstddef>

#include "core/kernels_avx2.hpp"
#include "core/norm_epsilon.hpp"
#include "core/normalize_kernel.hpp"
#include "kez/distance.hpp"

namespace kez {
namespace {

using simd::dot_kernel;
using simd::l2_squared_kernel;

}  // namespace

float dot_product(VectorView a, VectorView b) noexcept {
    if (a.size != b.size) return 0.0f;
    return dot_kernel(a.data, b.data, a.size);
}

// __builtin_sqrtf is what std::sqrt(float) returns, without its inline copy.
float l2_norm(VectorView v) noexcept { return __builtin_sqrtf(dot_product(v, v)); }

float l2_squared_distance(VectorView a, VectorView b) noexcept {
    if (a.size != b.size) return FLT_MAX;
    return l2_squared_kernel(a.data, b.data, a.size);
}

float l2_distance(VectorView a, VectorView b) noexcept { return __builtin_sqrtf(l2_squared_distance(a, b)); }

float cosine_similarity(VectorView a, VectorView b) noexcept {
    if (a.size != b.size || a.size == 0) return 0.0f;
    const float dot = dot_product(a, b);
    const float norm_a = l2_norm(a);
    const float norm_b = l2_norm(b);
    if (norm_a < NORM_EPSILON || norm_b < NORM_EPSILON) return 0.0f;
    const float norms = norm_a * norm_b;
    return dot / norms;
}

float cosine_distance(VectorView a, VectorView b) noexcept { return 1.0f - cosine_similarity(a, b); }

float compute_distance(VectorView a, VectorView b, DistanceMetric metric) noexcept {
    switch (metric) {
        case DistanceMetric::L2: return l2_distance(a, b);
        case DistanceMetric::DotProduct: return -dot_product(a, b);
        case DistanceMetric::L2Squared: return l2_squared_distance(a, b);
        default: return cosine_distance(a, b);
    }
}

namespace simd {

void normalize_in_place(float* data, std::uint32_t size) noexcept {
    const float norm = l2_norm(VectorView{data, size});
    if (norm < NORM_EPSILON) return;
    const float reciprocal = 1.0f / norm;
    const std::size_t n = size;
    std::size_t i = 0;
    const __m256 factor = _mm256_set1_ps(reciprocal);
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(data + i, _mm256_mul_ps(_mm256_loadu_ps(data + i), factor));
    }
    for (; i < n; ++i) data[i] *= reciprocal;
}

}  // namespace simd
}  // namespace kez
