#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "index/hnsw_scratch.hpp"
#include "index/hnsw_state.hpp"
#include "kez/hnsw_index.hpp"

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

// What an insertion found before anything is changed: the level, where the
// new node links on each layer, and room for pruning back-links (reserved
// here, so that linking the node in cannot fail half way).
struct Insertion {
    std::uint64_t id = 0;
    std::uint32_t handle = HnswIndex::State::NO_SLOT;
    std::int32_t level = 0;
    std::uint32_t old_slot = HnswIndex::State::NO_SLOT;  // the node being replaced, if any
    bool first = false;                                 // the index holds no live id
    std::vector<std::vector<std::uint32_t>> neighbors;  // handles, per layer 0..min(level, max_level)
    std::vector<Candidate> prune;                       // a list being pruned, nearest to its owner first
    std::vector<Candidate> kept;                        // what the diversity rule keeps of it
};

}  // namespace kez::hnsw
