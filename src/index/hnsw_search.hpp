#pragma once

// Layer searches of the graph index, written once over a distance functor so
// that the metric is chosen once per search instead of once per distance.
// AVX2/FMA (through the inline kernels): include only inside the AVX2 region
// of hnsw_search.cpp or hnsw_insertion.cpp, after every header that is not
// AVX2 code.

#include "core/norm_epsilon.hpp"
#include "index/hnsw_kernels.hpp"
#include "index/hnsw_scratch.hpp"
#include "index/hnsw_state.hpp"
#include "kez/distance.hpp"
#include "kez/hnsw_index.hpp"

namespace kez {
namespace hnsw {

// Vectors are asked for this many places before their turn, this many bytes
// each (the rest streams in), so that about 32 lines are on their way from
// memory at once: one vector at a time leaves the search waiting on memory.
inline constexpr std::size_t PREFETCH_AHEAD = 4;
inline constexpr std::size_t PREFETCH_BYTES = 512;

// Distances from one fixed vector to stored nodes. Each gives exactly the
// bits of compute_distance(vector, node) for its metric; the cosine one
// reuses the norms cached per node and the norm of the vector computed once,
// which are the very values the kernel would compute again.
struct Rows {
    const std::byte* first;  // the vector of slot 0
    std::size_t block_bytes;
    std::uint32_t dim;
    std::uint32_t prefetch_lines;  // lines of a vector asked for ahead of its use

    Rows(const std::byte* first_vector, std::size_t block_bytes_, std::uint32_t dimension) noexcept
        : first(first_vector),
          block_bytes(block_bytes_),
          dim(dimension),
          prefetch_lines(static_cast<std::uint32_t>(
              std::min<std::size_t>(PREFETCH_BYTES, std::size_t{dimension} * sizeof(float) + 63) / 64)) {}

    const float* data(std::uint32_t slot) const noexcept {
        return reinterpret_cast<const float*>(first + slot * block_bytes);
    }
    VectorView view(std::uint32_t slot) const noexcept { return VectorView{data(slot), dim}; }
    // Asks for the first PREFETCH_BYTES of a stored vector.
    void prefetch(std::uint32_t slot) const noexcept {
        const char* start = reinterpret_cast<const char*>(data(slot));
        for (std::uint32_t line = 0; line < prefetch_lines; ++line) __builtin_prefetch(start + 64 * line);
    }
};

struct CosineDistance {
    static constexpr bool MEASURES_FOUR = true;  // no bound can cut it short

    VectorView query;
    float query_norm;
    Rows rows;
    const float* norms;
    float from_dot(float dot, std::uint32_t slot) const noexcept {
        const float node_norm = norms[slot];
        float similarity = 0.0f;
        if (query.size != 0 && !(query_norm < NORM_EPSILON) && !(node_norm < NORM_EPSILON)) {
            const float norms_product = query_norm * node_norm;
            similarity = dot / norms_product;
        }
        return 1.0f - similarity;
    }
    float operator()(std::uint32_t slot) const noexcept {
        return from_dot(dot_kernel(query.data, rows.data(slot), query.size), slot);
    }
    float bounded(std::uint32_t slot, float) const noexcept { return (*this)(slot); }
    void four(const std::uint32_t slots[4], float out[4]) const noexcept {
        const float* const vectors[4] = {rows.data(slots[0]), rows.data(slots[1]), rows.data(slots[2]),
                                         rows.data(slots[3])};
        dot_group<false>(query.data, vectors, nullptr, query.size, out, nullptr);
        for (int r = 0; r < 4; ++r) out[r] = from_dot(out[r], slots[r]);
    }
    CosineDistance centred_on(std::uint32_t slot) const noexcept {
        return CosineDistance{rows.view(slot), norms[slot], rows, norms};
    }
};

struct L2Distance {
    static constexpr bool MEASURES_FOUR = false;  // measured against a bound instead

    VectorView query;
    Rows rows;
    float operator()(std::uint32_t slot) const noexcept {
        return std::sqrt(l2_squared_kernel(query.data, rows.data(slot), query.size));
    }
    // The distance, or a value not below `bound` when it cannot be below it.
    float bounded(std::uint32_t slot, float bound) const noexcept {
        const auto reached = [bound](float partial) { return std::sqrt(partial) >= bound; };
        return std::sqrt(l2_squared_kernel_until(query.data, rows.data(slot), query.size, reached));
    }
    L2Distance centred_on(std::uint32_t slot) const noexcept { return L2Distance{rows.view(slot), rows}; }
};

struct L2SquaredDistance {
    static constexpr bool MEASURES_FOUR = false;

    VectorView query;
    Rows rows;
    float operator()(std::uint32_t slot) const noexcept {
        return l2_squared_kernel(query.data, rows.data(slot), query.size);
    }
    float bounded(std::uint32_t slot, float bound) const noexcept {
        const auto reached = [bound](float partial) { return partial >= bound; };
        return l2_squared_kernel_until(query.data, rows.data(slot), query.size, reached);
    }
    L2SquaredDistance centred_on(std::uint32_t slot) const noexcept {
        return L2SquaredDistance{rows.view(slot), rows};
    }
};

struct NegatedDotDistance {
    static constexpr bool MEASURES_FOUR = true;

    VectorView query;
    Rows rows;
    float operator()(std::uint32_t slot) const noexcept {
        return -dot_kernel(query.data, rows.data(slot), query.size);
    }
    float bounded(std::uint32_t slot, float) const noexcept { return (*this)(slot); }
    void four(const std::uint32_t slots[4], float out[4]) const noexcept {
        const float* const vectors[4] = {rows.data(slots[0]), rows.data(slots[1]), rows.data(slots[2]),
                                         rows.data(slots[3])};
        dot_group<false>(query.data, vectors, nullptr, query.size, out, nullptr);
        for (int r = 0; r < 4; ++r) out[r] = -out[r];
    }
    NegatedDotDistance centred_on(std::uint32_t slot) const noexcept {
        return NegatedDotDistance{rows.view(slot), rows};
    }
};

// Only the cosine distance (which every unknown metric byte means) needs norms.
inline bool uses_norms(DistanceMetric metric) noexcept {
    return metric != DistanceMetric::L2 && metric != DistanceMetric::L2Squared &&
           metric != DistanceMetric::DotProduct;
}

// Calls `body(distance)` with the functor of `metric` (any unknown byte is
// cosine, as everywhere).
template <class Body>
decltype(auto) with_distance(DistanceMetric metric, VectorView query, float query_norm, Rows rows,
                             const float* norms, Body&& body) {
    switch (metric) {
        case DistanceMetric::L2: return body(L2Distance{query, rows});
        case DistanceMetric::L2Squared: return body(L2SquaredDistance{query, rows});
        case DistanceMetric::DotProduct: return body(NegatedDotDistance{query, rows});
        default: return body(CosineDistance{query, query_norm, rows, norms});
    }
}

// The stored vectors of `state`, as the distance functors read them.
inline Rows rows_of(const HnswIndex::State& state) noexcept {
    const auto& g = state.graph_;
    return Rows{g.blocks.data() + g.links_bytes, g.block_bytes, state.config_.dimension};
}

// with_distance for a vector from outside the graph (a query, or one being
// inserted): its norm is computed here when the metric needs one.
template <class Body>
decltype(auto) with_query_distance(const HnswIndex::State& state, VectorView query, Body&& body) {
    const float query_norm = uses_norms(state.config_.metric) ? l2_norm(query) : 0.0f;
    return with_distance(state.config_.metric, query, query_norm, rows_of(state), state.graph_.norms.data(),
                         body);
}

// The diversity rule of neighbour selection. `candidates` hold distances to
// a centre (`distance` measures from it), nearest first. Walking them in that
// order, a candidate is kept unless it lies nearer to a node already kept
// than to the centre (strictly nearer; a NaN never rejects): a neighbour
// whose direction is already covered adds no way out of the centre's cluster,
// while one in a new direction does. At most `limit` are kept; `kept` must
// have room for them, so nothing here allocates.
template <class Distance>
void keep_diverse(const Distance& distance, const std::vector<Candidate>& candidates, std::size_t limit,
                  std::vector<Candidate>& kept) noexcept {
    kept.clear();
    for (const Candidate& candidate : candidates) {
        if (kept.size() >= limit) break;
        const Distance from_candidate = distance.centred_on(candidate.slot);
        bool covered = false;
        for (std::size_t i = 0; i < kept.size() && !covered; ++i)
            covered = from_candidate.bounded(kept[i].slot, candidate.distance) < candidate.distance;
        if (!covered) kept.push_back(candidate);
    }
}

// Read-only walks over the graph. `excluded` is a handle that is never
// admitted (the id being inserted: a node is never its own neighbour).
template <class Distance>
struct GraphSearch {
    using Candidate = hnsw::Candidate;
    static constexpr std::uint32_t NONE = HnswIndex::State::NO_SLOT;

    const HnswIndex::State& index;
    const Distance& distance;
    hnsw::SearchScratch& scratch;
    std::uint32_t excluded = NONE;

    const HnswIndex::State::Graph& graph() const noexcept { return index.graph_; }

    // Output rule of a layer search: only a live, admissible node counts.
    bool admissible(std::uint32_t slot) const noexcept {
        const std::uint32_t handle = graph().slot_handles[slot];
        return handle != excluded && graph().handle_slots[handle] == slot;
    }

    // A distance measured when asked: in full, or against a bound (see the
    // functors' `bounded`).
    struct Deferred {
        const Distance& distance;
        std::uint32_t slot;
        float full() const noexcept { return distance(slot); }
        float below(float bound) const noexcept { return distance.bounded(slot, bound); }
    };
    // A distance measured already, four at a time; no bound can cut it short.
    struct Known {
        float value;
        float full() const noexcept { return value; }
        float below(float) const noexcept { return value; }
    };

    // Calls `measure(slot, distance)` for the slots in scratch.pending in
    // order, asking for each vector a few places before its turn. Distances
    // that no bound can shorten are measured four at a time beforehand; the
    // values, and so every decision `measure` takes, stay the same.
    template <class Measure>
    void for_each_pending(Measure measure) const {
        const auto& pending = scratch.pending;
        const std::size_t count = pending.size();
        for (std::size_t j = 0; j < count && j < hnsw::PREFETCH_AHEAD; ++j)
            distance.rows.prefetch(pending[j]);
        if constexpr (Distance::MEASURES_FOUR) {
            static_assert(hnsw::PREFETCH_AHEAD == 4, "one group of four is fetched ahead");
            float measured[4];
            for (std::size_t j = 0; j < count; j += 4) {
                for (std::size_t ahead = j + 4; ahead < count && ahead < j + 8; ++ahead)
                    distance.rows.prefetch(pending[ahead]);
                const std::size_t group = std::min<std::size_t>(4, count - j);
                if (group == 4) {
                    distance.four(&pending[j], measured);
                } else {
                    for (std::size_t r = 0; r < group; ++r) measured[r] = distance(pending[j + r]);
                }
                for (std::size_t r = 0; r < group; ++r) measure(pending[j + r], Known{measured[r]});
            }
        } else {
            for (std::size_t j = 0; j < count; ++j) {
                if (j + hnsw::PREFETCH_AHEAD < count)
                    distance.rows.prefetch(pending[j + hnsw::PREFETCH_AHEAD]);
                measure(pending[j], Deferred{distance, pending[j]});
            }
        }
    }

    // Beam search of width 1. With one result slot the beam only ever moves to
    // a strictly nearer neighbour of the node it expands, so it needs neither
    // heaps nor a visited set: a neighbour seen before was no nearer then and
    // cannot be nearer than the better node found since.
    Candidate greedy(Candidate entry, std::int32_t layer) const {
        const auto& g = graph();
        auto& pending = scratch.pending;
        Candidate best = entry;
        while (g.slot_levels[best.slot] >= layer) {
            const std::uint32_t* links = index.list(best.slot, layer);
            const std::uint32_t count = links[0];
            pending.clear();
            for (std::uint32_t i = 1; i <= count; ++i) {
                const std::uint32_t handle = links[i];
                if (handle == excluded) continue;
                const std::uint32_t slot = g.handle_slots[handle];
                if (slot != NONE) pending.push_back(slot);
            }
            Candidate next = best;
            for_each_pending([&](std::uint32_t slot, const auto& measured) {
                // Only a strictly nearer node moves the beam.
                const float d = measured.below(next.distance);
                if (d < next.distance) next = Candidate{d, slot};
            });
            if (next.slot == best.slot) break;
            best = next;
        }
        return best;
    }

    // Beam search of width `ef` on one layer; scratch.found receives the
    // admissible results nearest first.
    void beam(Candidate entry, std::uint64_t ef, std::int32_t layer) const {
        const auto& g = graph();
        auto& candidates = scratch.candidates;
        auto& results = scratch.results;
        auto& found = scratch.found;
        candidates.clear();
        results.clear();
        found.clear();
        // A heap under CandidateAfter yields the nearest first, one under
        // CandidateBefore the farthest.
        const hnsw::CandidateBefore farthest_first{g.slot_ids.data()};
        const hnsw::CandidateAfter nearer_first{farthest_first};

        scratch.begin_visit(g.handle_slots.size());
        scratch.test_and_mark(g.slot_handles[entry.slot]);
        candidates.push_back(entry);
        results.push_back(entry);

        while (!candidates.empty()) {
            std::pop_heap(candidates.begin(), candidates.end(), nearer_first);
            const Candidate current = candidates.back();
            candidates.pop_back();
            if (results.size() >= ef && current.distance > results.front().distance) break;
            if (layer == 0 && !candidates.empty()) {
                // The next node to expand is likely this heap's new top.
                __builtin_prefetch(index.list(candidates.front().slot, 0));
            }
            if (g.slot_levels[current.slot] < layer) continue;

            // First the cheap tests for every neighbour, so the vectors still to
            // be measured can be fetched from memory one step ahead.
            const std::uint32_t* links = index.list(current.slot, layer);
            const std::uint32_t count = links[0];
            for (std::uint32_t i = 1; i <= count; ++i) {
                __builtin_prefetch(&scratch.visited[links[i]]);
                __builtin_prefetch(&g.handle_slots[links[i]]);
            }
            auto& pending = scratch.pending;
            pending.clear();
            for (std::uint32_t i = 1; i <= count; ++i) {
                const std::uint32_t handle = links[i];
                if (scratch.test_and_mark(handle)) continue;
                if (handle == excluded) continue;
                const std::uint32_t slot = g.handle_slots[handle];
                if (slot == NONE) continue;
                pending.push_back(slot);
            }
            for_each_pending([&](std::uint32_t slot, const auto& measured) {
                // With the beam full only a distance below its farthest counts,
                // so the measurement may stop as soon as it cannot be.
                const bool full = results.size() >= ef;
                const float d = full ? measured.below(results.front().distance) : measured.full();
                if (!full || d < results.front().distance) {
                    const Candidate admitted{d, slot};
                    candidates.push_back(admitted);
                    std::push_heap(candidates.begin(), candidates.end(), nearer_first);
                    results.push_back(admitted);
                    std::push_heap(results.begin(), results.end(), farthest_first);
                    if (results.size() > ef) {
                        std::pop_heap(results.begin(), results.end(), farthest_first);
                        results.pop_back();
                    }
                }
            });
        }

        std::sort_heap(results.begin(), results.end(), farthest_first);
        for (const Candidate& c : results) {
            if (admissible(c.slot)) found.push_back(c);
        }
    }
};

}  // namespace hnsw
}  // namespace kez
