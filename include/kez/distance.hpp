#pragma once

#include "kez/types/vector.hpp"

namespace kez {

// All kernels accumulate eight float32 lanes with one fused multiply-add per
// block, reduce the lanes in a fixed order ((l0+l4)+(l1+l5)) + ((l2+l6)+(l3+l7))
// and then add the tail element by element, so results are reproducible bit
// for bit. Length mismatches give fixed values instead of errors.
float dot_product(VectorView a, VectorView b) noexcept;
float l2_norm(VectorView v) noexcept;
float l2_squared_distance(VectorView a, VectorView b) noexcept;
float l2_distance(VectorView a, VectorView b) noexcept;
float cosine_similarity(VectorView a, VectorView b) noexcept;
float cosine_distance(VectorView a, VectorView b) noexcept;
float compute_distance(VectorView a, VectorView b, DistanceMetric metric) noexcept;

// Scales v in place to unit length (multiplying by the reciprocal of its
// norm); a vector whose norm is below 1e-9 is left unchanged.
void normalize(Vector& v) noexcept;
Vector normalized(VectorView v);

}  // namespace kez
