#pragma once

// The distance kernels for the graph searches, inlined so the hot loop pays
// no call per distance. They are the library's own kernels (same operations,
// same order, same bits), plus an L2 variant that may stop early.
//
// AVX2/FMA: include only where AVX2 code is compiled.

#include <immintrin.h>

#include <cstddef>

#include "core/kernels_avx2.hpp"

namespace kez::hnsw {

using simd::dot_group;
using simd::dot_kernel;
using simd::l2_squared_kernel;
using simd::reduce_lanes;

// The same sum as l2_squared_kernel, but it may stop early and return a
// partial sum once `reached(partial)` says the sum is too large to matter.
// Every term is a square, and rounded additions of non-negative terms never
// decrease, so the full sum is at least any partial sum taken in the same
// lane order: stopping never changes which distances pass a bound.
template <class Reached>
inline float l2_squared_kernel_until(const float* a, const float* b, std::size_t n,
                                     Reached reached) noexcept {
    constexpr std::size_t CHECK_EVERY = 64;  // floats between two looks at the partial sum
    const std::size_t lanes_end = n - n % 8;
    std::size_t i = 0;
    float sum = 0.0f;
    if (n >= 8) {
        __m256 acc = _mm256_setzero_ps();
        const auto step = [&] {
            const __m256 diff = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
            acc = _mm256_fmadd_ps(diff, diff, acc);
            i += 8;
        };
        // Whole chunks with more floats after them end in a look; the fixed
        // inner count lets the compiler unroll the chunk.
        while (i + CHECK_EVERY <= lanes_end && i + CHECK_EVERY < n) {
            for (std::size_t j = 0; j < CHECK_EVERY / 8; ++j) step();
            const float partial = reduce_lanes(acc);
            if (reached(partial)) return partial;
        }
        while (i < lanes_end) step();
        sum = reduce_lanes(acc);
    }
    return simd::add_squared_tail(a, b, i, n, sum);
}

}  // namespace kez::hnsw
