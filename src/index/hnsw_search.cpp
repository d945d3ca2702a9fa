// Searching the graph: the public search under the lock, the filtered search
// over it, and the layer searches that measure distances, compiled for
// AVX2/FMA so the kernels inline into them.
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

#include "core/saturating.hpp"
#include "index/hnsw_scratch.hpp"
#include "index/hnsw_state.hpp"
#include "kez/distance.hpp"
#include "kez/hnsw_index.hpp"

namespace kez {

std::vector<SearchResult> HnswIndex::State::search(VectorView query, std::uint64_t k) const {
    if (query.size != config_.dimension) return {};
    std::shared_lock lock(mutex_);
    return search_unlocked(query, k);
}

std::vector<SearchResult> HnswIndex::search_filtered(VectorView query, std::uint64_t k,
                                                     const Predicate& predicate) const {
    if (!predicate) return {};
    const std::vector<SearchResult> fetched = search(query, saturating_mul(k, 3));
    std::vector<SearchResult> kept;
    for (const SearchResult& hit : fetched) {
        if (kept.size() >= k) break;
        if (predicate(hit.id)) kept.push_back(hit);
    }
    return kept;
}

}  // namespace kez

#pragma GCC push_options
#pragma GCC target("avx2,fma")

#include "index/hnsw_search.hpp"

namespace kez {

std::vector<SearchResult> HnswIndex::State::search_unlocked(VectorView query, std::uint64_t k) const {
    const auto& g = graph_;
    if (g.element_count == 0 || k == 0) return {};
    const std::uint32_t entry_slot = live_slot_of(g.entry_point);
    if (entry_slot == NO_SLOT) return {};  // the entry point is kept live; never taken
    const std::uint64_t ef = std::max(ef_search(), k);

    std::vector<SearchResult> hits;
    hnsw::ScratchLease scratch(scratch_);
    hnsw::with_query_distance(*this, query, [&](const auto& distance) {
        hnsw::GraphSearch<std::decay_t<decltype(distance)>> search{*this, distance, *scratch};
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
