#include "storage/slot_compaction.hpp"

#include <algorithm>
#include <limits>

namespace kez {

std::vector<SlotMove> plan_compaction(std::span<const std::uint64_t> live_slots,
                                      std::span<const std::uint64_t> free_slots) {
    std::vector<SlotMove> moves;
    if (live_slots.empty() || free_slots.empty()) return moves;

    std::uint64_t slot_count = 0;
    for (const std::uint64_t slot : live_slots) slot_count = std::max(slot_count, slot + 1);
    for (const std::uint64_t slot : free_slots) slot_count = std::max(slot_count, slot + 1);

    constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> entry_at(slot_count, NONE);
    std::vector<bool> is_free(slot_count, false);
    for (std::size_t entry = 0; entry < live_slots.size(); ++entry) entry_at[live_slots[entry]] = entry;
    for (const std::uint64_t slot : free_slots) is_free[slot] = true;

    // The occupied slots are the live slots not yet moved (walked from the
    // top by `original`) plus the slots filled by earlier moves. Those are
    // filled in descending order and the highest always leaves first, so
    // they form a queue whose front is their maximum.
    struct Filled {
        std::uint64_t slot;
        std::size_t entry;
    };
    std::vector<Filled> filled;
    std::size_t filled_front = 0;
    std::uint64_t original = slot_count;  // one past the next live slot to look at
    const auto next_original = [&] {
        while (original > 0 && entry_at[original - 1] == NONE) --original;
    };
    next_original();

    for (std::uint64_t free_slot = slot_count; free_slot-- > 0;) {
        if (!is_free[free_slot]) continue;
        const bool has_original = original > 0;
        const bool has_filled = filled_front < filled.size();
        if (!has_original && !has_filled) break;
        const std::uint64_t original_slot = has_original ? original - 1 : 0;
        const bool take_filled = has_filled && (!has_original || filled[filled_front].slot > original_slot);
        const std::uint64_t highest = take_filled ? filled[filled_front].slot : original_slot;
        if (free_slot >= highest) continue;  // above every live vector: simply dropped

        std::size_t entry;
        if (take_filled) {
            entry = filled[filled_front++].entry;
        } else {
            entry = entry_at[original_slot];
            --original;
            next_original();
        }
        moves.push_back(SlotMove{entry, highest, free_slot});
        filled.push_back(Filled{free_slot, entry});
    }
    return moves;
}

}  // namespace kez
