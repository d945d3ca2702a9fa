#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/distance_order.hpp"
#include "index/hnsw_state.hpp"
#include "kez/hnsw_index.hpp"

namespace kez {
namespace hnsw {

inline bool distance_same_rank(float a, float b) noexcept {
    return !distance_before(a, b) && !distance_before(b, a);
}

// One entry of a beam: a distance and the slot of the node it was measured
// to. The caller's id (for ties) is read from the slot when needed.
struct Candidate {
    float distance;
    std::uint32_t slot;
};

// Orders of candidates for the heaps and sorts of the layer searches. They
// are baseline code like the standard templates they are handed to, so
// those can inline them wherever they are instantiated.

// (distance, id); the ids are read only to break a tie.
struct CandidateBefore {
    const std::uint64_t* ids;
    bool operator()(const Candidate& a, const Candidate& b) const noexcept {
        if (distance_before(a.distance, b.distance)) return true;
        if (distance_before(b.distance, a.distance)) return false;
        return ids[a.slot] < ids[b.slot];
    }
};

// The reverse order: a heap under it yields the nearest candidate first.
struct CandidateAfter {
    CandidateBefore before;
    bool operator()(const Candidate& a, const Candidate& b) const noexcept { return before(b, a); }
};

// Distances only; a stable sort under it keeps equal distances in order.
struct NearerDistance {
    bool operator()(const Candidate& a, const Candidate& b) const noexcept {
        return distance_before(a.distance, b.distance);
    }
};


// Buffers of one running search. The visited set is an array of epoch tags
// indexed by handle: starting a new layer search only bumps the epoch.
struct SearchScratch {
    std::vector<std::uint16_t> visited;  // 16-bit tags keep the array small in cache
    std::uint16_t epoch = 0;
    std::vector<hnsw::Candidate> candidates;  // min-heap
    std::vector<hnsw::Candidate> results;     // max-heap
    std::vector<hnsw::Candidate> found;       // output of the last layer search
    std::vector<std::uint32_t> pending;       // slots of one node's unvisited neighbours

    // Makes room for `handles` tags and starts a fresh visited set.
    void begin_visit(std::size_t handles) {
        if (visited.size() < handles) visited.resize(handles, 0);
        if (++epoch == 0) {
            std::fill(visited.begin(), visited.end(), 0);
            epoch = 1;
        }
    }
    bool test_and_mark(std::uint32_t handle) noexcept {
        if (visited[handle] == epoch) return true;
        visited[handle] = epoch;
        return false;
    }
};

// Hands a scratch back to its pool however the search ends.
class ScratchLease {
public:
    explicit ScratchLease(const ScratchPool& pool) : pool_(pool), scratch_(pool.acquire()) {}
    ~ScratchLease() { pool_.release(std::move(scratch_)); }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    SearchScratch& operator*() const noexcept { return *scratch_; }

private:
    const ScratchPool& pool_;
    std::unique_ptr<SearchScratch> scratch_;
};

}  // namespace hnsw
}  // namespace kez
