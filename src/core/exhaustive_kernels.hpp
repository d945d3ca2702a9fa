#pragma once

// Distances from one query to many stored vectors at once, the inner loop of
// the exhaustive search. Every distance is bit for bit what
// compute_distance(query, row, metric) gives: the same 8-lane FMA
// accumulation, lane reduction and tail, per sum.

#include <cstddef>

#include "kez/types/vector.hpp"

namespace kez::detail {

// out[i] = compute_distance(query, rows[i], metric) for i < count.
// `query_norm` is l2_norm(query), computed once by the caller; only the
// cosine metric reads it. Rows of another length than the query get the
// fixed mismatch distances. Several rows are accumulated side by side so that
// their independent FMA chains overlap and each query block is loaded once.
void distances_to_rows(VectorView query, float query_norm, const VectorView* rows, std::size_t count,
                       DistanceMetric metric, float* out) noexcept;

}  // namespace kez::detail
