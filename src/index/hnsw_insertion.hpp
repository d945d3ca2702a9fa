#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "index/hnsw_scratch.hpp"
#include "index/hnsw_state.hpp"
#include "index/hnsw_storage.hpp"
#include "kez/hnsw_index.hpp"

namespace kez::hnsw {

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

// What an insertion found before anything is changed: the level, where the
// new node links on each layer, and room for pruning back-links (reserved
// here, so that linking the node in cannot fail half way).
struct Insertion {
    std::uint64_t id = 0;
    std::uint32_t handle = HnswIndex::State::kNoSlot;
    std::int32_t level = 0;
    std::uint32_t old_slot = HnswIndex::State::kNoSlot;  // the node being replaced, if any
    bool first = false;                                 // the index holds no live id
    std::vector<std::vector<std::uint32_t>> neighbors;  // handles, per layer 0..min(level, max_level)
    std::vector<Candidate> prune;                       // a list being pruned, nearest to its owner first
    std::vector<Candidate> kept;                        // what the diversity rule keeps of it
};

}  // namespace kez::hnsw
