#pragma once

// The one order on distances that every search sorts by: ordinary order for
// numbers, NaN after every number and equal to itself. A total order, so
// sorts and heaps stay well defined when a vector holds NaN; ties (equal
// numbers, or two NaNs) are for the caller to break, by id or position.

#include <cmath>

namespace kez {

inline bool distance_before(float a, float b) noexcept {
    if (a < b) return true;
    if (b < a) return false;
    return !std::isnan(a) && std::isnan(b);
}

}  // namespace kez
