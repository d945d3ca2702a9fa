#pragma once

// The 8-lane accumulation kernels, shared by the library's distance functions
// and the graph index's search loops, so both compute the very same
// operations in the same order: eight FMA lanes, a fixed lane reduction, then
// the tail element by element.
//
// AVX2/FMA: include only where AVX2 code is compiled. The functions have
// internal linkage, so each such translation unit keeps its own copies and
// the linker never hands one of them to baseline code.

#include <immintrin.h>

#include <cstddef>

namespace kez::simd {
namespace {

// ((l0 + l4) + (l1 + l5)) + ((l2 + l6) + (l3 + l7)).
inline float reduce_lanes(__m256 lanes) noexcept {
    const __m128 halves = _mm_add_ps(_mm256_castps256_ps128(lanes), _mm256_extractf128_ps(lanes, 1));
    alignas(16) float t[4];
    _mm_store_ps(t, halves);
    const float u0 = t[0] + t[1];
    const float u1 = t[2] + t[3];
    return u0 + u1;
}

inline float dot_kernel(const float* a, const float* b, std::size_t n) noexcept {
    std::size_t i = 0;
    float sum = 0.0f;
    if (n >= 8) {
        __m256 acc = _mm256_setzero_ps();
        for (; i + 8 <= n; i += 8) acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc);
        sum = reduce_lanes(acc);
    }
    for (; i < n; ++i) {
        const float product = a[i] * b[i];
        sum = sum + product;
    }
    return sum;
}

// Adds the squared differences of elements i..n-1 to `sum`, one at a time in
// ascending order: the tail after the last whole block of eight.
inline float add_squared_tail(const float* a, const float* b, std::size_t i, std::size_t n,
                              float sum) noexcept {
    for (; i < n; ++i) {
        const float diff = a[i] - b[i];
        const float square = diff * diff;
        sum = sum + square;
    }
    return sum;
}

inline float l2_squared_kernel(const float* a, const float* b, std::size_t n) noexcept {
    std::size_t i = 0;
    float sum = 0.0f;
    if (n >= 8) {
        __m256 acc = _mm256_setzero_ps();
        for (; i + 8 <= n; i += 8) {
            const __m256 diff = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
            acc = _mm256_fmadd_ps(diff, diff, acc);
        }
        sum = reduce_lanes(acc);
    }
    return add_squared_tail(a, b, i, n, sum);
}

}  // namespace
}  // namespace kez::simd
