#pragma once

// Counts derived from what a caller or a file asks for: a product that would
// wrap is as large as a count can be instead, which every limit then refuses.

#include <cstdint>
#include <limits>

namespace kez {

inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::uint64_t>::max();
    return product;
}

}  // namespace kez
