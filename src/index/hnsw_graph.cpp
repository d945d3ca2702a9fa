// The graph's state and its growth: node storage, the scratch pool, handles
// and slots, room for the lists, storing a node and electing an entry point.

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "index/hnsw_scratch.hpp"
#include "index/hnsw_state.hpp"
#include "kez/distance.hpp"

namespace kez {

namespace hnsw {

ScratchPool::ScratchPool() = default;
ScratchPool::~ScratchPool() = default;

// Hands out a pooled scratch when one is free, taken under the lock, and otherwise allocates a new
// one outside the lock. release puts it back.
std::unique_ptr<SearchScratch> ScratchPool::acquire() const {
    {
        std::lock_guard lock(mutex_);
        if (!free_.empty()) {
            auto scratch = std::move(free_.back());
            free_.pop_back();
            return scratch;
        }
    }
    return std::make_unique<SearchScratch>();
}

void ScratchPool::release(std::unique_ptr<SearchScratch> scratch) const noexcept {
    std::lock_guard lock(mutex_);
    try {
        free_.push_back(std::move(scratch));
    } catch (...) {
        // Dropping the buffers only costs a fresh allocation next time.
    }
}

// The source is left with no buffer, so its destructor frees nothing.
NodeBlocks::NodeBlocks(NodeBlocks&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

// The temporary takes other's buffer and, after the swap, this object's old one, which it frees
// when it is destroyed.
NodeBlocks& NodeBlocks::operator=(NodeBlocks&& other) noexcept {
    NodeBlocks(std::move(other)).swap(*this);
    return *this;
}

namespace {

// Blocks of a large index are spread over tens of megabytes that every search
// hops through at random: with 4 KiB pages nearly every hop also misses the
// TLB. From one huge page on, the blocks start on a huge-page boundary and
// ask the kernel for huge pages (where it grants them only on request).
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

// Alignment follows the byte count, so each delete must pass the same capacity the buffer was
// allocated with. A 3 MiB buffer gets 2 MiB alignment; a 100 KiB buffer gets 64 bytes.
std::align_val_t block_alignment(std::size_t bytes) noexcept {
    return std::align_val_t{bytes >= HUGE_PAGE ? HUGE_PAGE : 64};
}

}  // namespace

NodeBlocks::~NodeBlocks() {
    if (data_ != nullptr) ::operator delete(data_, block_alignment(capacity_));
}

// Only grows. The new buffer is allocated before anything changes, so a failed allocation leaves
// the blocks as they were. The first size_ bytes are copied over.
void NodeBlocks::reserve(std::size_t bytes) {
    if (bytes <= capacity_) return;
    auto* grown = static_cast<std::byte*>(::operator new(bytes, block_alignment(bytes)));
    // The advised range is rounded down to whole huge pages, so a 5 MiB buffer advises its first 4
    // MiB.
    if (bytes >= HUGE_PAGE) {
        // Advice only: without huge pages the blocks work the same.
        ::madvise(grown, bytes / HUGE_PAGE * HUGE_PAGE, MADV_HUGEPAGE);
    }
    if (size_ > 0) std::memcpy(grown, data_, size_);
    if (data_ != nullptr) ::operator delete(data_, block_alignment(capacity_));
    data_ = grown;
    capacity_ = bytes;
}

// Does no capacity check, so callers must reserve first. The new bytes are zeroed, which leaves
// every list in a new block with a count of zero.
void NodeBlocks::extend(std::size_t bytes) noexcept {
    if (bytes > 0) std::memset(data_ + size_, 0, bytes);
    size_ += bytes;
}

void NodeBlocks::swap(NodeBlocks& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
}

}  // namespace hnsw

HnswIndex::State::State(const HnswConfig& config)
    : config_(config), ef_search_(config.ef_search), rng_(config.seed) {
    // The level multiplier 1/ln(m) is finite and positive only from m = 2, and
    // the file format allows m below 2^63: clamp into that range.
    config_.m = std::clamp<std::uint64_t>(config_.m, hnsw::MIN_M, hnsw::MAX_M);
    // For m = 16 the multiplier is 1/ln 16, about 0.36.
    level_mult_ = 1.0 / std::log(static_cast<double>(config_.m));
    reset_graph();
}

// Returns a fresh state with the same config that also carries over the current ef_search and the
// generator's state, so later random levels continue the same sequence.
std::unique_ptr<HnswIndex::State> HnswIndex::State::emptied() const {
    auto empty = std::make_unique<State>(config_);
    empty->ef_search_.store(ef_search(), std::memory_order_relaxed);
    empty->rng_ = rng_;
    return empty;
}

// Layer 0 lists start with room for the smaller of 2m and INITIAL_LIST_ROOM entries, and
// ensure_list_room widens them later. Upper lists get room for at most m.
void HnswIndex::State::reset_graph() noexcept {
    graph_ = Graph{};
    graph_.capacity0 =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(list_limit(0), hnsw::INITIAL_LIST_ROOM));
    graph_.capacity_upper = static_cast<std::uint32_t>(std::min<std::uint64_t>(config_.m, graph_.capacity0));
    set_block_layout(graph_.capacity0);
}

void HnswIndex::State::set_block_layout(std::uint32_t capacity0) noexcept {
    graph_.capacity0 = capacity0;
    graph_.links_bytes = hnsw::links_bytes_for(capacity0);
    graph_.block_bytes = hnsw::block_bytes_for(capacity0, config_.dimension);
}

std::size_t HnswIndex::State::vector_stride() const noexcept {
    return hnsw::vector_stride(config_.dimension);
}

// Each block holds the layer 0 list first, links_bytes long, then the vector, so a slot's vector
// starts at slot * block_bytes + links_bytes.
const float* HnswIndex::State::row(std::uint32_t slot) const noexcept {
    return reinterpret_cast<const float*>(graph_.blocks.data() + slot * graph_.block_bytes +
                                          graph_.links_bytes);
}

std::uint32_t HnswIndex::State::list_room(std::int32_t layer) const noexcept {
    return layer == 0 ? graph_.capacity0 : graph_.capacity_upper;
}

// The most entries a list may hold, whereas list_room is what the current layout has space for.
std::uint64_t HnswIndex::State::list_limit(std::int32_t layer) const noexcept {
    return layer == 0 ? 2 * config_.m : config_.m;
}

// Returns NO_SLOT both for an unknown id and for an id whose handle has no node.
std::uint32_t HnswIndex::State::live_slot_of(std::uint64_t id) const noexcept {
    const auto it = graph_.handles.find(id);
    return it == graph_.handles.end() ? NO_SLOT : graph_.handle_slots[it->second];
}

// Handles are indexes into handle_ids and handle_slots, given in order of first request and never
// reused. The vectors are grown before the map gets the id.
std::uint32_t HnswIndex::State::handle_for(std::uint64_t id) {
    auto& g = graph_;
    if (const auto it = g.handles.find(id); it != g.handles.end()) return it->second;
    hnsw::grow_for(g.handle_slots, 1);
    hnsw::grow_for(g.handle_ids, 1);
    const auto handle = static_cast<std::uint32_t>(g.handle_ids.size());
    g.handles.emplace(id, handle);
    g.handle_slots.push_back(NO_SLOT);
    g.handle_ids.push_back(id);
    return handle;
}

// Widens every layer 0 list to at least needed entries, capped at 2m, by at least doubling: room
// 16 asked for 17 becomes 32, or 2m if that is smaller. Blocks and upper lists are rebuilt in
// locals and swapped in at the end, so a failed allocation leaves the graph as it was.
void HnswIndex::State::ensure_list_room(std::uint64_t needed) {
    auto& g = graph_;
    needed = std::min(needed, list_limit(0));
    if (needed <= g.capacity0) return;
    const std::uint64_t grown = std::max<std::uint64_t>(needed, 2 * std::uint64_t{g.capacity0});
    const auto capacity0 = static_cast<std::uint32_t>(std::min(grown, list_limit(0)));
    const auto capacity_upper = static_cast<std::uint32_t>(std::min<std::uint64_t>(config_.m, capacity0));

    const std::size_t slots = g.slot_ids.size();
    const std::size_t links_bytes = hnsw::links_bytes_for(capacity0);
    const std::size_t block_bytes = hnsw::block_bytes_for(capacity0, config_.dimension);
    hnsw::NodeBlocks blocks;
    // Keeps room for twice as many nodes as the old buffer had space for, or for all current slots
    // if that is more.
    blocks.reserve(std::max(slots * block_bytes, 2 * g.blocks.capacity() / g.block_bytes * block_bytes));
    blocks.extend(slots * block_bytes);
    std::vector<std::uint64_t> upper_offsets(slots, 0);
    std::vector<std::uint32_t> upper_links;
    std::size_t upper_size = 0;
    for (std::size_t s = 0; s < slots; ++s) upper_size += static_cast<std::size_t>(g.slot_levels[s]);
    upper_links.reserve(upper_size * (1 + std::size_t{capacity_upper}));
    for (std::uint32_t s = 0; s < slots; ++s) {
        const std::uint32_t* old0 = list(s, 0);
        std::byte* block = blocks.data() + s * block_bytes;
        // Only the used part of each list, the count and its entries, is copied; the rest of the
        // zeroed block stays empty.
        std::memcpy(block, old0, 4 * (1 + std::size_t{old0[0]}));
        std::memcpy(block + links_bytes, row(s), std::size_t{config_.dimension} * sizeof(float));
        upper_offsets[s] = upper_links.size();
        for (std::int32_t layer = 1; layer <= g.slot_levels[s]; ++layer) {
            const std::uint32_t* old = list(s, layer);
            const std::size_t start = upper_links.size();
            // Upper lists sit back to back with a stride of 1 + capacity_upper words, so each one
            // is laid out again at the new stride.
            upper_links.resize(start + 1 + capacity_upper, 0);
            std::copy(old, old + 1 + old[0], upper_links.begin() + static_cast<std::ptrdiff_t>(start));
        }
    }
    g.blocks.swap(blocks);
    g.upper_offsets.swap(upper_offsets);
    g.upper_links.swap(upper_links);
    set_block_layout(capacity0);
    g.capacity_upper = capacity_upper;
}

void HnswIndex::State::reserve_for_insertion(std::int32_t level) {
    auto& g = graph_;
    // Grows each container that store_node appends to by what one node of this level needs. It
    // also widens layer 0 lists toward the number of handles, capped at 2m.
    ensure_list_room(g.handle_ids.size());
    hnsw::grow_for(g.blocks, g.block_bytes);
    hnsw::grow_for(g.norms, 1);
    hnsw::grow_for(g.slot_ids, 1);
    hnsw::grow_for(g.slot_handles, 1);
    hnsw::grow_for(g.slot_levels, 1);
    hnsw::grow_for(g.upper_offsets, 1);
    hnsw::grow_for(g.upper_links, static_cast<std::size_t>(level) * (1 + std::size_t{g.capacity_upper}));
    const auto levels = static_cast<std::size_t>(level) + 1;
    // live_per_level last: it is the one whose size says which levels exist.
    if (g.level_heads.size() < levels) g.level_heads.resize(levels, 0);
    if (g.slots_by_level.size() < levels) g.slots_by_level.resize(levels);
    if (g.live_per_level.size() < levels) g.live_per_level.resize(levels, 0);
    hnsw::grow_for(g.slots_by_level[static_cast<std::size_t>(level)], 1);
}

// Appends the node at the next slot, with its upper lists zeroed to empty, and counts it live at
// its level. It does not point the handle at the slot; the caller does that.
std::uint32_t HnswIndex::State::store_node(std::uint64_t id, std::uint32_t handle, std::int32_t level,
                                           const float* data) noexcept {
    auto& g = graph_;
    const auto slot = static_cast<std::uint32_t>(g.slot_ids.size());
    g.blocks.extend(g.block_bytes);
    if (config_.dimension > 0) {
        std::memcpy(g.blocks.data() + slot * g.block_bytes + g.links_bytes, data,
                    config_.dimension * sizeof(float));
    }
    g.norms.push_back(l2_norm(VectorView{data, config_.dimension}));
    g.slot_ids.push_back(id);
    g.slot_handles.push_back(handle);
    g.slot_levels.push_back(level);
    g.upper_offsets.push_back(g.upper_links.size());
    g.upper_links.resize(g.upper_links.size() + static_cast<std::size_t>(level) * (1 + g.capacity_upper), 0);
    g.slots_by_level[static_cast<std::size_t>(level)].push_back(slot);
    ++g.live_per_level[static_cast<std::size_t>(level)];
    return slot;
}

// A slot is live only while its handle points back at it. A removed node, or one superseded by a
// later slot of the same id, fails this.
bool HnswIndex::State::is_live(std::uint32_t slot) const noexcept {
    return graph_.handle_slots[graph_.slot_handles[slot]] == slot;
}

// Only the per-level count changes; liveness itself comes from handle_slots.
void HnswIndex::State::mark_dead(std::uint32_t slot) noexcept {
    --graph_.live_per_level[static_cast<std::size_t>(graph_.slot_levels[slot])];
}

// Picks the first live slot on the highest level that has a live node. level_heads only move
// forward here, so each dead slot is stepped over once. With no live nodes, entry_point and
// max_level stay as they were.
void HnswIndex::State::elect_entry_point() noexcept {
    auto& g = graph_;
    for (std::size_t level = g.live_per_level.size(); level-- > 0;) {
        if (g.live_per_level[level] == 0) continue;
        const auto& slots = g.slots_by_level[level];
        std::size_t& head = g.level_heads[level];
        while (head < slots.size() && !is_live(slots[head])) ++head;
        if (head == slots.size()) continue;  // unreachable while the count is right
        g.entry_point = g.slot_ids[slots[head]];
        g.max_level = static_cast<std::int32_t>(level);
        return;
    }
}

}  // namespace kez
