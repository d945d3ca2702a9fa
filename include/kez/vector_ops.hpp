#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kez/types/vector.hpp"

namespace kez {

// Element-wise arithmetic; inputs of different lengths give the empty Vector.
Vector add(VectorView a, VectorView b);
Vector subtract(VectorView a, VectorView b);
Vector multiply(VectorView a, VectorView b);
Vector add_scaled(VectorView a, VectorView b, float s);  // a + s*b, fused
Vector scale(VectorView v, float s);

// Mean over all vectors; vectors whose length differs from the first one's
// count in the divisor but add nothing to the sum.
Vector mean(std::span<const Vector> vectors);

std::vector<float> batch_distance(VectorView query, std::span<const Vector> vectors, DistanceMetric metric);

// Exhaustive search; the ids of the hits are positions in `vectors`.
std::vector<SearchResult> brute_force_knn(VectorView query, std::span<const Vector> vectors, std::uint64_t k,
                                          DistanceMetric metric);

}  // namespace kez
