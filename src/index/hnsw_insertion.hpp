#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "index/hnsw_scratch.hpp"
#include "index/hnsw_storage.hpp"
#include "kez/hnsw_index.hpp"

namespace kez {

// Hands a scratch back to its pool however the search ends.
class ScratchLease {
public:
    explicit ScratchLease(const detail::ScratchPool& pool) : pool_(pool), scratch_(pool.acquire()) {}
    ~ScratchLease() { pool_.release(std::move(scratch_)); }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    detail::SearchScratch& operator*() const noexcept { return *scratch_; }

private:
    const detail::ScratchPool& pool_;
    std::unique_ptr<detail::SearchScratch> scratch_;
};

// What an insertion found before anything is changed: the level, where the
// new node links on each layer, and room for pruning back-links (reserved
// here, so that linking the node in cannot fail half way).
struct HnswIndex::Insertion {
    std::uint64_t id = 0;
    std::uint32_t handle = kNoSlot;
    std::int32_t level = 0;
    std::uint32_t old_slot = kNoSlot;                   // the node being replaced, if any
    bool first = false;                                 // the index holds no live id
    std::vector<std::vector<std::uint32_t>> neighbors;  // handles, per layer 0..min(level, max_level)
    std::vector<hnsw::Candidate> prune;                 // a list being pruned, nearest to its owner first
    std::vector<hnsw::Candidate> kept;                  // what the diversity rule keeps of it
};

}  // namespace kez
