#pragma once

// A norm below this counts as zero: the cosine similarity with such a vector
// is 0 and normalising leaves it as it is. The exact distance kernels, the
// exhaustive search and the graph search all test against this one value,
// and the graph search gives the exact kernels' bits only while they agree.
// (No standard header here: the AVX2 regions include this file too.)

namespace kez {

constexpr float NORM_EPSILON = 1e-9f;

}  // namespace kez
