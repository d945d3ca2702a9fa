// Inserting a node: the level draw, planning where it links (a search that
// changes nothing and may throw), committing it (which cannot fail), and the
// back-links with their pruning. The planning and the pruning measure
// distances and are compiled for AVX2/FMA after every other header; see
// hnsw_search.cpp for why the headers come first.

#include "index/hnsw_insertion.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "index/hnsw_scratch.hpp"
#include "index/hnsw_state.hpp"
#include "kez/distance.hpp"
#include "kez/hnsw_index.hpp"

namespace kez {

// ---------------------------------------------------------------------------
// Insertion

std::int32_t HnswIndex::State::random_level() { return hnsw::level_from_draw(rng_(), level_mult_); }

Result<void> HnswIndex::State::add(std::uint64_t id, VectorView vector) {
    if (vector.size != config_.dimension) {
        return Error::dimension_mismatch("Expected dimension " + std::to_string(config_.dimension) +
                                         ", got " + std::to_string(vector.size));
    }
    std::unique_lock lock(mutex_);
    auto& g = graph_;
    if (g.element_count >= config_.max_elements) return hnsw::capacity_error();
    const std::uint32_t existing = live_slot_of(id);
    if (existing != NO_SLOT && !config_.allow_replace) {
        return Error::duplicate_id("Vector ID already exists");
    }
    // Slots and handles are 32-bit; running out of them is running out of room.
    if (g.slot_ids.size() >= hnsw::MAX_SLOTS || g.handle_ids.size() >= hnsw::MAX_SLOTS)
        return hnsw::capacity_error();

    hnsw::Insertion plan;
    plan.id = id;
    plan.old_slot = existing;
    const auto rng_before = rng_;
    try {
        plan.level = std::min(random_level(), g.max_level + 1);
        plan.handle = handle_for(id);
        reserve_for_insertion(plan.level);
        plan_insertion(plan, vector);
    } catch (...) {
        rng_ = rng_before;  // a failed add draws no level
        throw;
    }
    commit_insertion(plan, vector);
    return {};
}

void HnswIndex::State::commit_insertion(hnsw::Insertion& plan, VectorView vector) noexcept {
    auto& g = graph_;
    const std::uint32_t slot = store_node(plan.id, plan.handle, plan.level, vector.data);
    const bool replacing = plan.old_slot != NO_SLOT;
    if (replacing) mark_dead(plan.old_slot);
    g.handle_slots[plan.handle] = slot;

    if (plan.first) {
        g.entry_point = plan.id;
        g.max_level = plan.level;
        g.element_count = 1;
        return;
    }
    for (std::size_t layer = 0; layer < plan.neighbors.size(); ++layer) {
        const auto& chosen = plan.neighbors[layer];
        std::uint32_t* links = list(slot, static_cast<std::int32_t>(layer));
        links[0] = static_cast<std::uint32_t>(chosen.size());
        std::copy(chosen.begin(), chosen.end(), links + 1);
        g.link_count += chosen.size();
    }
    for (std::size_t layer = 0; layer < plan.neighbors.size(); ++layer) {
        for (const std::uint32_t neighbor : plan.neighbors[layer]) {
            connect_nodes(g.handle_slots[neighbor], plan.handle, static_cast<std::int32_t>(layer), plan);
        }
    }
    if (plan.level > g.max_level) {
        g.max_level = plan.level;
        g.entry_point = plan.id;
    }
    if (!replacing) {
        ++g.element_count;
    } else if (g.entry_point == plan.id && plan.level < g.max_level) {
        // The replaced entry point came back lower: descend from a top node.
        elect_entry_point();
    }
}

Result<void> HnswIndex::add_batch(std::span<const std::uint64_t> ids, std::span<const Vector> vectors) {
    if (ids.size() != vectors.size()) {
        return Error::invalid_argument("IDs and vectors count mismatch");
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (auto added = add(ids[i], vectors[i].view()); !added) return added;
    }
    return {};
}

}  // namespace kez

#pragma GCC push_options
#pragma GCC target("avx2,fma")

#include "index/hnsw_search.hpp"

namespace kez {

void HnswIndex::State::plan_insertion(hnsw::Insertion& plan, VectorView vector) const {
    const auto& g = graph_;
    plan.first = g.element_count == 0;
    if (plan.first) return;
    const std::int32_t top = std::min(plan.level, g.max_level);
    plan.neighbors.resize(static_cast<std::size_t>(top) + 1);
    // Pruning a full layer 0 list looks at its 2m ids and the new one.
    plan.prune.reserve(std::size_t{g.capacity0} + 1);
    plan.kept.reserve(std::size_t{g.capacity0} + 1);

    // While the id is being replaced it still names its old node, so a
    // descent from it starts from the old node's links.
    const std::uint32_t entry_slot = live_slot_of(g.entry_point);
    hnsw::ScratchLease scratch(scratch_);
    hnsw::with_query_distance(*this, vector, [&](const auto& distance) {
        hnsw::GraphSearch<std::decay_t<decltype(distance)>> search{*this, distance, *scratch, plan.handle};
        hnsw::Candidate entry{distance(entry_slot), entry_slot};
        for (std::int32_t layer = g.max_level; layer > plan.level; --layer)
            entry = search.greedy(entry, layer);
        for (std::int32_t layer = top; layer >= 0; --layer) {
            search.beam(entry, config_.ef_construction, layer);
            const auto& found = (*scratch).found;
            // Up to m candidates are all taken (already nearest first);
            // beyond that the diversity rule chooses among them.
            const auto* chosen_from = &found;
            if (found.size() > config_.m) {
                plan.kept.reserve(static_cast<std::size_t>(config_.m));
                hnsw::keep_diverse(distance, found, static_cast<std::size_t>(config_.m), plan.kept);
                chosen_from = &plan.kept;
            }
            auto& chosen = plan.neighbors[static_cast<std::size_t>(layer)];
            chosen.reserve(chosen_from->size());
            for (const hnsw::Candidate& c : *chosen_from) chosen.push_back(g.slot_handles[c.slot]);
            if (!found.empty()) entry = found.front();
        }
    });
}

void HnswIndex::State::connect_nodes(std::uint32_t from_slot, std::uint32_t to_handle, std::int32_t layer,
                                     hnsw::Insertion& plan) noexcept {
    auto& g = graph_;
    if (from_slot == NO_SLOT || g.slot_levels[from_slot] < layer) return;
    std::uint32_t* links = list(from_slot, layer);
    const std::uint32_t count = links[0];
    if (std::find(links + 1, links + 1 + count, to_handle) != links + 1 + count) return;

    const std::uint64_t cap = std::min<std::uint64_t>(list_limit(layer), list_room(layer));
    if (count + std::uint64_t{1} <= cap) {
        links[1 + count] = to_handle;
        links[0] = count + 1;
        ++g.link_count;
        return;
    }
    // Over the cap: ids no longer held go, the rest are ordered by distance
    // from the list's owner (equal distances keep list order, the new id
    // last), and when they still exceed the cap the diversity rule, centred
    // on the owner, chooses among them.
    auto& measured = plan.prune;
    measured.clear();
    const hnsw::Rows rows = hnsw::rows_of(*this);
    const VectorView owner{row(from_slot), config_.dimension};
    hnsw::with_distance(
        config_.metric, owner, g.norms[from_slot], rows, g.norms.data(), [&](const auto& distance) {
            const auto measure = [&](std::uint32_t handle) {
                const std::uint32_t slot = g.handle_slots[handle];
                if (slot != NO_SLOT) measured.push_back({distance(slot), slot});
            };
            for (std::uint32_t i = 0; i < count; ++i) measure(links[1 + i]);
            measure(to_handle);
            std::stable_sort(measured.begin(), measured.end(), hnsw::NearerDistance{});
            if (measured.size() > cap) {
                hnsw::keep_diverse(distance, measured, static_cast<std::size_t>(cap), plan.kept);
                measured.swap(plan.kept);
            }
        });
    const auto keep = static_cast<std::uint32_t>(measured.size());
    for (std::uint32_t i = 0; i < keep; ++i) links[1 + i] = g.slot_handles[measured[i].slot];
    links[0] = keep;
    g.link_count = g.link_count + keep - count;
}

}  // namespace kez

#pragma GCC pop_options
