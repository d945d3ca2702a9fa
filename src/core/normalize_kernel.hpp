#pragma once

#include <cstdint>

namespace kez::simd {

// Scales `size` floats in place to unit length (left alone when their norm is
// below the cosine epsilon). AVX2 code behind a plain signature, so the
// baseline half of normalize() can hand it the vector's storage.
void normalize_in_place(float* data, std::uint32_t size) noexcept;

}  // namespace kez::simd
