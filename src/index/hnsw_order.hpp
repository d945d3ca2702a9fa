#pragma once

#include <cmath>
#include <cstdint>

namespace kez::hnsw {

// Draws of the level generator become levels as -ln(u) / ln(m) with
// u = x * 2^-64 in double precision. A draw of 0 would make the logarithm
// infinite: it is taken as the smallest non-zero draw, whose level is finite
// (at most 64 for m >= 2) and is capped by the caller like any other.
inline std::int32_t level_from_draw(std::uint64_t x, double level_mult) noexcept {
    double u = static_cast<double>(x) * 0x1p-64;
    if (u >= 1.0) u = 0.9999999999999999;
    if (u == 0.0) u = 0x1p-64;
    const double level = -std::log(u) * level_mult;
    return static_cast<std::int32_t>(level);
}

// Total order on distances: ordinary order for numbers, NaN after every
// number and equal to itself, so sorts and heaps stay well defined when a
// vector holds NaN. Ties (equal numbers, or two NaNs) fall through to ids.
inline bool distance_before(float a, float b) noexcept {
    if (a < b) return true;
    if (b < a) return false;
    return !std::isnan(a) && std::isnan(b);
}

inline bool distance_same_rank(float a, float b) noexcept {
    return !distance_before(a, b) && !distance_before(b, a);
}

}  // namespace kez::hnsw
