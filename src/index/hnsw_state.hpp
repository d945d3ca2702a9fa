#pragma once

// The graph index's private state: the node storage, the search scratch pool
// and the graph itself, behind the public class's one pointer.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kez/hnsw_index.hpp"

namespace kez {
namespace hnsw {

// Bounds of m: below 2 the level multiplier 1/ln(m) is not finite and
// positive; from 2^63 on, 2m no longer fits and the file refuses it.
inline constexpr std::uint64_t MIN_M = 2;
inline constexpr std::uint64_t MAX_M = (std::uint64_t{1} << 63) - 1;

// Lists are stored in fixed-room blocks. The room starts at the cap (2m on
// layer 0) or at this many ids, whichever is smaller, and grows with the
// number of distinct ids, so a huge m costs nothing until lists fill up.
inline constexpr std::uint32_t INITIAL_LIST_ROOM = 64;

// Slots and handles are 32-bit; the last value marks "none".
inline constexpr std::uint64_t MAX_SLOTS = UINT32_MAX - 1;

// Each stored vector starts on a 64-byte line.
inline std::size_t vector_stride(std::uint32_t dimension) noexcept {
    return (static_cast<std::size_t>(dimension) + 15) / 16 * 16;
}

// Reserves room for `extra` more elements, growing geometrically, so that the
// following appends cannot throw.
template <class Vec>
void grow_for(Vec& v, std::size_t extra) {
    const std::size_t needed = v.size() + extra;
    if (needed > v.capacity()) v.reserve(std::max(needed, v.capacity() * 2));
}

struct SearchScratch;
struct Insertion;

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

// The layout of a node's block: its layer 0 list ([count][capacity0
// handles]) in whole cache lines, then its vector, whose stride keeps every
// vector on a 64-byte line.
inline std::size_t links_bytes_for(std::uint32_t capacity0) noexcept {
    return (4 * (1 + std::size_t{capacity0}) + 63) / 64 * 64;
}
inline std::size_t block_bytes_for(std::uint32_t capacity0, std::uint32_t dimension) noexcept {
    return links_bytes_for(capacity0) + vector_stride(dimension) * sizeof(float);
}

// An index that holds as many ids as it may, or as its 32-bit slots allow.
inline Error capacity_error() { return Error::capacity_exceeded("Index capacity reached"); }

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

}  // namespace hnsw

// Everything the index holds. The public operations of the same names run
// here under the lock; the others assume the caller holds it.
struct HnswIndex::State {
    static constexpr std::uint32_t NO_SLOT = UINT32_MAX;

    // Everything that describes the graph; moved as one piece.
    struct Graph {
        // Per slot (a stored node, live or not, in the order nodes were stored).
        hnsw::NodeBlocks blocks;      // block_bytes each: [layer 0 list][vector]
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
        std::vector<std::uint32_t> handle_slots;  // live slot, or NO_SLOT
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

    explicit State(const HnswConfig& config);
    // An empty state with this one's configuration, beam width and level
    // generator: what a moved-from index keeps.
    std::unique_ptr<State> emptied() const;

    // The public operations (hnsw_index.cpp, hnsw_insertion.cpp, hnsw_search.cpp).
    Result<void> add(std::uint64_t id, VectorView vector);
    Result<void> resize(std::uint64_t new_capacity);
    std::vector<SearchResult> search(VectorView query, std::uint64_t k) const;
    Result<void> remove(std::uint64_t id);
    bool contains(std::uint64_t id) const;
    std::optional<Vector> get_vector(std::uint64_t id) const;
    std::optional<VectorView> vector_view(std::uint64_t id) const;
    std::vector<std::uint64_t> live_ids() const;
    std::uint64_t size() const;
    IndexStats stats() const;
    HnswConfig config() const;
    Result<AtomicFileWriter> prepare_save(std::string_view path) const;  // hnsw_file.cpp
    std::uint64_t ef_search() const noexcept { return ef_search_.load(std::memory_order_relaxed); }

    // Level sampling: one draw of the generator.
    std::int32_t random_level();
    std::size_t vector_stride() const noexcept;
    const float* row(std::uint32_t slot) const noexcept;
    // A list block: [count][room ids]; `layer` must not exceed the slot's level.
    std::uint32_t* list(std::uint32_t slot, std::int32_t layer) noexcept;
    const std::uint32_t* list(std::uint32_t slot, std::int32_t layer) const noexcept;
    // The ids a list of `layer` has room for as stored, and the most it may
    // hold (2m on layer 0, m above); the room grows towards the limit.
    std::uint32_t list_room(std::int32_t layer) const noexcept;
    std::uint64_t list_limit(std::int32_t layer) const noexcept;
    std::uint32_t live_slot_of(std::uint64_t id) const noexcept;
    bool is_live(std::uint32_t slot) const noexcept;

    // Storage growth; may throw, changes nothing visible.
    void reserve_for_insertion(std::int32_t level);
    void ensure_list_room(std::uint64_t needed);
    std::uint32_t handle_for(std::uint64_t id);

    std::vector<SearchResult> search_unlocked(VectorView query, std::uint64_t k) const;
    // An insertion first searches (may throw, changes nothing), then commits.
    void plan_insertion(hnsw::Insertion& plan, VectorView vector) const;
    void commit_insertion(hnsw::Insertion& plan, VectorView vector) noexcept;
    void connect_nodes(std::uint32_t from_slot, std::uint32_t to_handle, std::int32_t layer,
                       hnsw::Insertion& plan) noexcept;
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
    hnsw::ScratchPool scratch_;
};

inline const std::uint32_t* HnswIndex::State::list(std::uint32_t slot, std::int32_t layer) const noexcept {
    if (layer == 0) {
        return reinterpret_cast<const std::uint32_t*>(graph_.blocks.data() + slot * graph_.block_bytes);
    }
    return graph_.upper_links.data() + graph_.upper_offsets[slot] +
           static_cast<std::size_t>(layer - 1) * (1 + graph_.capacity_upper);
}

inline std::uint32_t* HnswIndex::State::list(std::uint32_t slot, std::int32_t layer) noexcept {
    return const_cast<std::uint32_t*>(static_cast<const State&>(*this).list(slot, layer));
}

}  // namespace kez
