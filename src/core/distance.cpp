// The baseline half of the distance functions: what touches library types
// (here the storage of a kez::Vector) lives outside the AVX2 translation
// unit, which sees raw pointers only.

#include "kez/distance.hpp"

#include "core/normalize_kernel.hpp"

namespace kez {

void normalize(Vector& v) noexcept { simd::normalize_in_place(v.data.data(), v.dim); }

}  // namespace kez
