#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace kez::hnsw {

// Bounds of m: below 2 the level multiplier 1/ln(m) is not finite and
// positive; from 2^63 on, 2m no longer fits and the file refuses it.
inline constexpr std::uint64_t kMinM = 2;
inline constexpr std::uint64_t kMaxM = (std::uint64_t{1} << 63) - 1;

// Lists are stored in fixed-room blocks. The room starts at the cap (2m on
// layer 0) or at this many ids, whichever is smaller, and grows with the
// number of distinct ids, so a huge m costs nothing until lists fill up.
inline constexpr std::uint32_t kInitialListRoom = 64;

// Slots and handles are 32-bit; the last value marks "none".
inline constexpr std::uint64_t kMaxSlots = UINT32_MAX - 1;

// Each stored vector starts on a 64-byte line.
inline std::size_t vector_stride(std::uint32_t dimension) noexcept {
    return (static_cast<std::size_t>(dimension) + 15) / 16 * 16;
}

// Reserves room for `extra` more elements, growing geometrically, so that the
// following appends cannot throw.
template <class Vec>
void grow_for(Vec& v, std::size_t extra) {
    const std::size_t needed = v.size() + extra;
    if (needed > v.capacity()) v.reserve(std::max(needed, v.capacity() * 2));
}

}  // namespace kez::hnsw
