// The graph searches and the back-link pruning: the loops that measure
// distances, compiled for AVX2/FMA so the kernels inline into them.
//
// The file itself is compiled for the baseline; only the code after the
// target pragma below is AVX2. Every other header comes first, so what they
// define (the standard library's templates, our shared inline helpers) is
// baseline code even where AVX2 code instantiates or calls it here: the
// linker may then keep any copy of it for any caller. Only the headers whose
// code runs inside these loops (kernels, distances, layer searches) follow
// the pragma, and they add no standard header of their own.

#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "index/hnsw_insertion.hpp"
#include "index/hnsw_order.hpp"
#include "index/hnsw_scratch.hpp"
#include "index/hnsw_state.hpp"
#include "kez/distance.hpp"
#include "kez/hnsw_index.hpp"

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
    const hnsw::Rows rows{g.blocks.data() + g.links_bytes, g.block_bytes, config_.dimension};
    const float query_norm = hnsw::uses_norms(config_.metric) ? l2_norm(vector) : 0.0f;
    hnsw::ScratchLease scratch(scratch_);
    hnsw::with_distance(config_.metric, vector, query_norm, rows, g.norms.data(), [&](const auto& distance) {
        GraphSearch<std::decay_t<decltype(distance)>> search{*this, distance, *scratch, plan.handle};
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
    if (from_slot == kNoSlot || g.slot_levels[from_slot] < layer) return;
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
    const hnsw::Rows rows{g.blocks.data() + g.links_bytes, g.block_bytes, config_.dimension};
    const VectorView owner{row(from_slot), config_.dimension};
    hnsw::with_distance(
        config_.metric, owner, g.norms[from_slot], rows, g.norms.data(), [&](const auto& distance) {
            const auto measure = [&](std::uint32_t handle) {
                const std::uint32_t slot = g.handle_slots[handle];
                if (slot != kNoSlot) measured.push_back({distance(slot), slot});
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

std::vector<SearchResult> HnswIndex::State::search_unlocked(VectorView query, std::uint64_t k) const {
    const auto& g = graph_;
    if (g.element_count == 0 || k == 0) return {};
    const std::uint32_t entry_slot = live_slot_of(g.entry_point);
    if (entry_slot == kNoSlot) return {};  // the entry point is kept live; never taken
    const std::uint64_t ef = std::max(ef_search(), k);

    std::vector<SearchResult> hits;
    const hnsw::Rows rows{g.blocks.data() + g.links_bytes, g.block_bytes, config_.dimension};
    const float query_norm = hnsw::uses_norms(config_.metric) ? l2_norm(query) : 0.0f;
    hnsw::ScratchLease scratch(scratch_);
    hnsw::with_distance(config_.metric, query, query_norm, rows, g.norms.data(), [&](const auto& distance) {
        GraphSearch<std::decay_t<decltype(distance)>> search{*this, distance, *scratch};
        hnsw::Candidate entry{distance(entry_slot), entry_slot};
        for (std::int32_t layer = g.max_level; layer >= 1; --layer) entry = search.greedy(entry, layer);
        search.beam(entry, ef, 0);
        const auto& found = (*scratch).found;
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(k, found.size()));
        hits.reserve(take);
        for (std::size_t i = 0; i < take; ++i)
            hits.push_back(SearchResult{g.slot_ids[found[i].slot], found[i].distance});
    });
    return hits;
}

}  // namespace kez

#pragma GCC pop_options
