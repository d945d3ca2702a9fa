#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kez/types/error.hpp"
#include "kez/types/hnsw_config.hpp"
#include "kez/types/index_stats.hpp"
#include "kez/types/vector.hpp"

namespace kez {

namespace detail {

struct SearchScratch;

// Cache-line aligned bytes, grown by copying, holding one block per stored
// node: its layer 0 list and then its vector, so that expanding a node reads
// links that sit beside the vector its distance was just measured on. The
// lists and floats come into being as they are written.
class NodeBlocks {
public:
    NodeBlocks() = default;
    NodeBlocks(NodeBlocks&& other) noexcept;
    NodeBlocks& operator=(NodeBlocks&& other) noexcept;
    NodeBlocks(const NodeBlocks&) = delete;
    NodeBlocks& operator=(const NodeBlocks&) = delete;
    ~NodeBlocks();

    std::byte* data() noexcept { return data_; }
    const std::byte* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    void reserve(std::size_t bytes);
    // Appends `bytes` zero bytes; the capacity must already hold them.
    void extend(std::size_t bytes) noexcept;
    void swap(NodeBlocks& other) noexcept;

private:
    std::byte* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Scratch buffers for searches, handed out one per running search and kept
// for the next one, so a search allocates nothing once the index is warm.
class ScratchPool {
public:
    ScratchPool();
    ~ScratchPool();
    ScratchPool(const ScratchPool&) = delete;
    ScratchPool& operator=(const ScratchPool&) = delete;

    std::unique_ptr<SearchScratch> acquire() const;
    void release(std::unique_ptr<SearchScratch> scratch) const noexcept;

private:
    mutable std::mutex mutex_;
    mutable std::vector<std::unique_ptr<SearchScratch>> free_;
};

}  // namespace detail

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
    // A moved-from index is empty (no ids, no nodes) but stays usable.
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
    Result<void> add_batch(std::span<const std::uint64_t> ids, std::span<const Vector> vectors);
    // Changes the capacity (the largest number of live ids); never below the
    // live count.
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

    void set_ef_search(std::uint64_t ef) noexcept { ef_search_.store(ef, std::memory_order_relaxed); }
    std::uint64_t ef_search() const noexcept { return ef_search_.load(std::memory_order_relaxed); }
    // Maintenance entry point; the graph needs none.
    void optimize() noexcept {}

    std::uint32_t dimension() const noexcept { return config_.dimension; }
    // The configuration in force, with the current query beam width.
    HnswConfig config() const;

    // Writes the index file (version 2) atomically: a failed save returns
    // IoError and leaves any previous file untouched.
    Result<void> save(std::string_view path) const;
    // Reads a version 1 or 2 index file. Files are never trusted: anything
    // inconsistent is refused with InvalidFormat.
    static Result<HnswIndex> load(std::string_view path);

private:
    static constexpr std::uint32_t kNoSlot = UINT32_MAX;

    // Everything that describes the graph; moved as one piece.
    struct Graph {
        // Per slot (a stored node, live or not, in the order nodes were stored).
        detail::NodeBlocks blocks;    // block_bytes each: [layer 0 list][vector]
        std::size_t links_bytes = 0;  // the list part of a block, in whole cache lines
        std::size_t block_bytes = 0;
        std::vector<float> norms;                  // l2 norm of each stored vector
        std::vector<std::uint64_t> slot_ids;       // caller id of each node
        std::vector<std::uint32_t> slot_handles;   // handle of that id
        std::vector<std::int32_t> slot_levels;     // top layer of each node
        std::vector<std::uint64_t> upper_offsets;  // per slot: start of its layer 1.. blocks
        std::vector<std::uint32_t> upper_links;    // blocks of [count][capacity_upper handles]
        std::uint32_t capacity0 = 0;               // stored room of a layer 0 list
        std::uint32_t capacity_upper = 0;          // stored room of a list above layer 0

        // Per handle (a distinct id ever seen, live or not).
        std::unordered_map<std::uint64_t, std::uint32_t> handles;
        std::vector<std::uint32_t> handle_slots;  // live slot, or kNoSlot
        std::vector<std::uint64_t> handle_ids;

        // Live nodes per level and all slots per level in slot order, so a new
        // entry point is found without scanning the whole graph.
        std::vector<std::uint64_t> live_per_level;
        std::vector<std::vector<std::uint32_t>> slots_by_level;
        std::vector<std::size_t> level_heads;  // slots before the head are dead

        std::uint64_t entry_point = 0;
        std::int32_t max_level = 0;
        std::uint64_t element_count = 0;
        std::uint64_t link_count = 0;  // ids in all lists of all nodes, dead ones included
    };

    struct Insertion;
    template <class Distance>
    friend struct GraphSearch;

    // Level sampling: one draw of the generator.
    std::int32_t random_level();
    std::size_t vector_stride() const noexcept;
    const float* row(std::uint32_t slot) const noexcept;
    // A list block: [count][room ids]; `layer` must not exceed the slot's level.
    std::uint32_t* list(std::uint32_t slot, std::int32_t layer) noexcept;
    const std::uint32_t* list(std::uint32_t slot, std::int32_t layer) const noexcept;
    std::uint32_t list_capacity(std::int32_t layer) const noexcept;
    std::uint64_t list_cap(std::int32_t layer) const noexcept;  // 2m on layer 0, m above
    std::uint32_t live_slot_of(std::uint64_t id) const noexcept;
    bool is_live(std::uint32_t slot) const noexcept;

    // Storage growth; may throw, changes nothing visible.
    void reserve_for_insertion(std::int32_t level);
    void ensure_list_room(std::uint64_t needed);
    std::uint32_t handle_for(std::uint64_t id);

    std::vector<SearchResult> search_unlocked(VectorView query, std::uint64_t k) const;
    // An insertion first searches (may throw, changes nothing), then commits.
    void plan_insertion(Insertion& plan, VectorView vector) const;
    void commit_insertion(Insertion& plan, VectorView vector) noexcept;
    void connect_nodes(std::uint32_t from_slot, std::uint32_t to_handle, std::int32_t layer,
                       Insertion& plan) noexcept;
    std::uint32_t store_node(std::uint64_t id, std::uint32_t handle, std::int32_t level,
                             const float* data) noexcept;
    void mark_dead(std::uint32_t slot) noexcept;
    void elect_entry_point() noexcept;
    void reset_graph() noexcept;
    void set_block_layout(std::uint32_t capacity0) noexcept;

    HnswConfig config_;
    std::atomic<std::uint64_t> ef_search_;
    Graph graph_;
    mutable std::shared_mutex mutex_;
    std::mt19937_64 rng_;
    double level_mult_ = 0.0;
    detail::ScratchPool scratch_;
};

inline const std::uint32_t* HnswIndex::list(std::uint32_t slot, std::int32_t layer) const noexcept {
    if (layer == 0) {
        return reinterpret_cast<const std::uint32_t*>(graph_.blocks.data() + slot * graph_.block_bytes);
    }
    return graph_.upper_links.data() + graph_.upper_offsets[slot] +
           static_cast<std::size_t>(layer - 1) * (1 + graph_.capacity_upper);
}

inline std::uint32_t* HnswIndex::list(std::uint32_t slot, std::int32_t layer) noexcept {
    return const_cast<std::uint32_t*>(static_cast<const HnswIndex&>(*this).list(slot, layer));
}

}  // namespace kez
