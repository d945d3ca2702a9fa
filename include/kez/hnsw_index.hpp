#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kez/types/error.hpp"
#include "kez/types/hnsw_config.hpp"
#include "kez/types/index_stats.hpp"
#include "kez/types/vector.hpp"

namespace kez {

class AtomicFileWriter;

// Approximate nearest-neighbour index: a hierarchical navigable small-world
// graph over float32 vectors filed under the caller's 64-bit ids.
//
// Links name ids, not storage positions: an id removed and later added again
// is reached through every link that other nodes kept to it. Internally each
// distinct id gets a dense handle and each stored node a dense slot, so a hop
// costs two array reads instead of a hash lookup. Removal is a tombstone: the
// node keeps its place and its lists, no search admits it any more.
//
// Thread safety: one reader/writer lock inside. Searches and look-ups run
// concurrently; add, remove and resize are exclusive. The query beam width is
// atomic and may be changed while searches run.
class HnswIndex {
public:
    using Predicate = std::function<bool(std::uint64_t)>;

    explicit HnswIndex(const HnswConfig& config = {});
    // A moved-from index is empty (no ids, no nodes) but stays usable, with the
    // configuration it had; should memory run out while it is emptied, it
    // stays empty and refuses additions with CapacityExceeded.
    HnswIndex(HnswIndex&& other) noexcept;
    HnswIndex& operator=(HnswIndex&& other) noexcept;
    HnswIndex(const HnswIndex&) = delete;
    HnswIndex& operator=(const HnswIndex&) = delete;
    ~HnswIndex();

    // Files `vector` under `id`. Errors: DimensionMismatch, CapacityExceeded,
    // DuplicateId (unless the configuration allows replacing). A failed add
    // leaves the index exactly as it was, its level generator included.
    Result<void> add(std::uint64_t id, VectorView vector);
    // Adds pair by pair; stops at the first error, keeping what was added.
    // InvalidArgument "IDs and vectors count mismatch" when the spans differ.
    Result<void> add_batch(std::span<const std::uint64_t> ids, std::span<const Vector> vectors);
    // Changes the capacity (the largest number of live ids); never below the
    // live count (InvalidArgument).
    Result<void> resize(std::uint64_t new_capacity);

    // The k nearest live ids, nearest first (ties: smaller id first). A query
    // of the wrong length, an empty index or k = 0 give an empty list.
    std::vector<SearchResult> search(VectorView query, std::uint64_t k) const;
    // Searches for 3k hits once and keeps, in order, the first k that the
    // predicate accepts. The predicate runs outside the index lock.
    std::vector<SearchResult> search_filtered(VectorView query, std::uint64_t k,
                                              const Predicate& predicate) const;

    // Tombstones `id`. NotFound when it is not held. When the entry point goes,
    // a live node of the highest remaining level takes its place.
    Result<void> remove(std::uint64_t id);

    bool contains(std::uint64_t id) const;
    std::optional<Vector> get_vector(std::uint64_t id) const;
    // A view into the stored vector of a live id. Valid until the index is
    // next modified (added to, removed from, resized, moved or destroyed).
    std::optional<VectorView> vector_view(std::uint64_t id) const;
    // Every live id, in the order their nodes were stored.
    std::vector<std::uint64_t> live_ids() const;
    std::uint64_t size() const;
    IndexStats stats() const;

    void set_ef_search(std::uint64_t ef) noexcept;
    std::uint64_t ef_search() const noexcept;
    // Maintenance hook; the graph needs none.
    void optimize() noexcept {}

    std::uint32_t dimension() const noexcept;
    // The configuration in force, with the current query beam width.
    HnswConfig config() const;

    // Writes the index file (version 2) atomically: a failed save returns
    // IoError and leaves any previous file untouched.
    Result<void> save(std::string_view path) const;
    // save() up to the rename: the new file is complete beside the old one,
    // which the caller replaces with install() (io/atomic_file.hpp).
    Result<AtomicFileWriter> prepare_save(std::string_view path) const;
    // Reads a version 1 or 2 index file. Files are never trusted: anything
    // inconsistent is refused with InvalidFormat; IoError "Failed to open file
    // for reading" when it cannot be read.
    static Result<HnswIndex> load(std::string_view path);

    // The graph, its storage and its lock: index/hnsw_state.hpp.
    struct State;

private:
    // Never null, except in an index left empty by a move that ran out of
    // memory (see the move constructor); such an index refuses additions.
    std::unique_ptr<State> state_;
};

}  // namespace kez
