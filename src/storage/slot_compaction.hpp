#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kez {

// One step of compaction: the vector of live entry `entry` is copied from
// slot `from` down to slot `to`.
struct SlotMove {
    std::size_t entry = 0;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
};

// Plans compaction of slots: live_slots[i] is the slot of live entry i,
// free_slots the freed slots (disjoint from the live ones, in any order).
//
// The freed slots are taken from the highest down; each one that lies below
// the highest occupied slot receives the vector held there, which may move
// more than once. Afterwards the live entries occupy exactly the slots
// 0 … live count − 1 when every slot below the highest one is either live or
// free. Runs in time linear in the number of slots.
std::vector<SlotMove> plan_compaction(std::span<const std::uint64_t> live_slots,
                                      std::span<const std::uint64_t> free_slots);

}  // namespace kez
