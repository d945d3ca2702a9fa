#include "kez/hnsw_index.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "core/saturating.hpp"
#include "index/hnsw_insertion.hpp"
#include "index/hnsw_order.hpp"
#include "index/hnsw_state.hpp"
#include "index/hnsw_storage.hpp"
#include "kez/distance.hpp"

namespace kez {

namespace hnsw {

ScratchPool::ScratchPool() = default;
ScratchPool::~ScratchPool() = default;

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

NodeBlocks::NodeBlocks(NodeBlocks&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

NodeBlocks& NodeBlocks::operator=(NodeBlocks&& other) noexcept {
    NodeBlocks(std::move(other)).swap(*this);
    return *this;
}

namespace {

// Blocks of a large index are spread over tens of megabytes that every search
// hops through at random: with 4 KiB pages nearly every hop also misses the
// TLB. From one huge page on, the blocks start on a huge-page boundary and
// ask the kernel for huge pages (where it grants them only on request).
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::align_val_t block_alignment(std::size_t bytes) noexcept {
    return std::align_val_t{bytes >= kHugePage ? kHugePage : 64};
}

}  // namespace

NodeBlocks::~NodeBlocks() {
    if (data_ != nullptr) ::operator delete(data_, block_alignment(capacity_));
}

void NodeBlocks::reserve(std::size_t bytes) {
    if (bytes <= capacity_) return;
    auto* grown = static_cast<std::byte*>(::operator new(bytes, block_alignment(bytes)));
    if (bytes >= kHugePage) {
        // Advice only: without huge pages the blocks work the same.
        ::madvise(grown, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);
    }
    if (size_ > 0) std::memcpy(grown, data_, size_);
    if (data_ != nullptr) ::operator delete(data_, block_alignment(capacity_));
    data_ = grown;
    capacity_ = bytes;
}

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

namespace {

Error capacity_error() { return Error::capacity_exceeded("Index capacity reached"); }

}  // namespace

HnswIndex::State::State(const HnswConfig& config)
    : config_(config), ef_search_(config.ef_search), rng_(config.seed) {
    // The level multiplier 1/ln(m) is finite and positive only from m = 2, and
    // the file format allows m below 2^63: clamp into that range.
    config_.m = std::clamp<std::uint64_t>(config_.m, hnsw::kMinM, hnsw::kMaxM);
    level_mult_ = 1.0 / std::log(static_cast<double>(config_.m));
    reset_graph();
}

std::unique_ptr<HnswIndex::State> HnswIndex::State::emptied() const {
    auto empty = std::make_unique<State>(config_);
    empty->ef_search_.store(ef_search(), std::memory_order_relaxed);
    empty->rng_ = rng_;
    return empty;
}

HnswIndex::HnswIndex(const HnswConfig& config) : state_(std::make_unique<State>(config)) {}

namespace {

// What a moved-from index keeps: an empty state like the moved one. Should
// that allocation fail, the index is left without a state (empty, refusing
// additions) rather than ending the process from a noexcept move.
std::unique_ptr<HnswIndex::State> emptied_or_none(const HnswIndex::State* moved) noexcept {
    if (moved == nullptr) return nullptr;
    try {
        return moved->emptied();
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

HnswIndex::HnswIndex(HnswIndex&& other) noexcept : state_(std::move(other.state_)) {
    other.state_ = emptied_or_none(state_.get());
}

HnswIndex& HnswIndex::operator=(HnswIndex&& other) noexcept {
    if (this == &other) return *this;
    state_ = std::move(other.state_);
    other.state_ = emptied_or_none(state_.get());
    return *this;
}

HnswIndex::~HnswIndex() = default;

void HnswIndex::State::reset_graph() noexcept {
    graph_ = Graph{};
    graph_.capacity0 =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(list_limit(0), hnsw::kInitialListRoom));
    graph_.capacity_upper = static_cast<std::uint32_t>(std::min<std::uint64_t>(config_.m, graph_.capacity0));
    set_block_layout(graph_.capacity0);
}

void HnswIndex::State::set_block_layout(std::uint32_t capacity0) noexcept {
    graph_.capacity0 = capacity0;
    graph_.links_bytes = hnsw::links_bytes_for(capacity0);
    graph_.block_bytes = hnsw::block_bytes_for(capacity0, config_.dimension);
}

// ---------------------------------------------------------------------------
// Storage

std::size_t HnswIndex::State::vector_stride() const noexcept {
    return hnsw::vector_stride(config_.dimension);
}

const float* HnswIndex::State::row(std::uint32_t slot) const noexcept {
    return reinterpret_cast<const float*>(graph_.blocks.data() + slot * graph_.block_bytes +
                                          graph_.links_bytes);
}

std::uint32_t HnswIndex::State::list_room(std::int32_t layer) const noexcept {
    return layer == 0 ? graph_.capacity0 : graph_.capacity_upper;
}

std::uint64_t HnswIndex::State::list_limit(std::int32_t layer) const noexcept {
    return layer == 0 ? 2 * config_.m : config_.m;
}

std::uint32_t HnswIndex::State::live_slot_of(std::uint64_t id) const noexcept {
    const auto it = graph_.handles.find(id);
    return it == graph_.handles.end() ? kNoSlot : graph_.handle_slots[it->second];
}

std::uint32_t HnswIndex::State::handle_for(std::uint64_t id) {
    auto& g = graph_;
    if (const auto it = g.handles.find(id); it != g.handles.end()) return it->second;
    hnsw::grow_for(g.handle_slots, 1);
    hnsw::grow_for(g.handle_ids, 1);
    const auto handle = static_cast<std::uint32_t>(g.handle_ids.size());
    g.handles.emplace(id, handle);
    g.handle_slots.push_back(kNoSlot);
    g.handle_ids.push_back(id);
    return handle;
}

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
        std::memcpy(block, old0, 4 * (1 + std::size_t{old0[0]}));
        std::memcpy(block + links_bytes, row(s), std::size_t{config_.dimension} * sizeof(float));
        upper_offsets[s] = upper_links.size();
        for (std::int32_t layer = 1; layer <= g.slot_levels[s]; ++layer) {
            const std::uint32_t* old = list(s, layer);
            const std::size_t start = upper_links.size();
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

bool HnswIndex::State::is_live(std::uint32_t slot) const noexcept {
    return graph_.handle_slots[graph_.slot_handles[slot]] == slot;
}

void HnswIndex::State::mark_dead(std::uint32_t slot) noexcept {
    --graph_.live_per_level[static_cast<std::size_t>(graph_.slot_levels[slot])];
}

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

// ---------------------------------------------------------------------------
// Insertion

std::int32_t HnswIndex::State::random_level() { return hnsw::level_from_draw(rng_(), level_mult_); }

Result<void> HnswIndex::State::add(std::uint64_t id, VectorView vector) {
    if (vector.size != config_.dimension) {
        return Error::dimension_mismatch("Expected dimension " + std::to_string(config_.dimension) +
                                         ", got " + std::to_string(vector.size));
    }
    std::unique_lock lock(mutex_);
    auto& g = graph_;
    if (g.element_count >= config_.max_elements) return capacity_error();
    const std::uint32_t existing = live_slot_of(id);
    if (existing != kNoSlot && !config_.allow_replace) {
        return Error::duplicate_id("Vector ID already exists");
    }
    // Slots and handles are 32-bit; running out of them is running out of room.
    if (g.slot_ids.size() >= hnsw::kMaxSlots || g.handle_ids.size() >= hnsw::kMaxSlots)
        return capacity_error();

    hnsw::Insertion plan;
    plan.id = id;
    plan.old_slot = existing;
    const auto rng_before = rng_;
    try {
        plan.level = std::min(random_level(), g.max_level + 1);
        plan.handle = handle_for(id);
        reserve_for_insertion(plan.level);
        plan_insertion(plan, vector);
    } catch (...) {
        rng_ = rng_before;  // a failed add draws no level
        throw;
    }
    commit_insertion(plan, vector);
    return {};
}

void HnswIndex::State::commit_insertion(hnsw::Insertion& plan, VectorView vector) noexcept {
    auto& g = graph_;
    const std::uint32_t slot = store_node(plan.id, plan.handle, plan.level, vector.data);
    const bool replacing = plan.old_slot != kNoSlot;
    if (replacing) mark_dead(plan.old_slot);
    g.handle_slots[plan.handle] = slot;

    if (plan.first) {
        g.entry_point = plan.id;
        g.max_level = plan.level;
        g.element_count = 1;
        return;
    }
    for (std::size_t layer = 0; layer < plan.neighbors.size(); ++layer) {
        const auto& chosen = plan.neighbors[layer];
        std::uint32_t* links = list(slot, static_cast<std::int32_t>(layer));
        links[0] = static_cast<std::uint32_t>(chosen.size());
        std::copy(chosen.begin(), chosen.end(), links + 1);
        g.link_count += chosen.size();
    }
    for (std::size_t layer = 0; layer < plan.neighbors.size(); ++layer) {
        for (const std::uint32_t neighbor : plan.neighbors[layer]) {
            connect_nodes(g.handle_slots[neighbor], plan.handle, static_cast<std::int32_t>(layer), plan);
        }
    }
    if (plan.level > g.max_level) {
        g.max_level = plan.level;
        g.entry_point = plan.id;
    }
    if (!replacing) {
        ++g.element_count;
    } else if (g.entry_point == plan.id && plan.level < g.max_level) {
        // The replaced entry point came back lower: descend from a top node.
        elect_entry_point();
    }
}

Result<void> HnswIndex::add_batch(std::span<const std::uint64_t> ids, std::span<const Vector> vectors) {
    if (ids.size() != vectors.size()) {
        return Error::invalid_argument("IDs and vectors count mismatch");
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (auto added = add(ids[i], vectors[i].view()); !added) return added;
    }
    return {};
}

Result<void> HnswIndex::State::resize(std::uint64_t new_capacity) {
    std::unique_lock lock(mutex_);
    if (new_capacity < graph_.element_count) {
        return Error::invalid_argument("New capacity must be at least current element count");
    }
    // Storage grows on demand, so only the limit changes.
    config_.max_elements = new_capacity;
    return {};
}

// ---------------------------------------------------------------------------
// Queries and removal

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

Result<void> HnswIndex::State::remove(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    auto& g = graph_;
    const auto it = g.handles.find(id);
    if (it == g.handles.end() || g.handle_slots[it->second] == kNoSlot) {
        return Error::not_found("Vector ID not found");
    }
    mark_dead(g.handle_slots[it->second]);
    g.handle_slots[it->second] = kNoSlot;
    --g.element_count;
    if (g.entry_point == id && g.element_count > 0) elect_entry_point();
    return {};
}

bool HnswIndex::State::contains(std::uint64_t id) const {
    std::shared_lock lock(mutex_);
    return live_slot_of(id) != kNoSlot;
}

std::optional<Vector> HnswIndex::State::get_vector(std::uint64_t id) const {
    std::shared_lock lock(mutex_);
    const std::uint32_t slot = live_slot_of(id);
    if (slot == kNoSlot) return std::nullopt;
    Vector copy(config_.dimension);
    std::copy(row(slot), row(slot) + config_.dimension, copy.data.begin());
    return copy;
}

std::optional<VectorView> HnswIndex::State::vector_view(std::uint64_t id) const {
    std::shared_lock lock(mutex_);
    const std::uint32_t slot = live_slot_of(id);
    if (slot == kNoSlot) return std::nullopt;
    return VectorView{row(slot), config_.dimension};
}

std::vector<std::uint64_t> HnswIndex::State::live_ids() const {
    std::shared_lock lock(mutex_);
    std::vector<std::uint64_t> ids;
    ids.reserve(graph_.element_count);
    for (std::uint32_t slot = 0; slot < graph_.slot_ids.size(); ++slot) {
        if (is_live(slot)) ids.push_back(graph_.slot_ids[slot]);
    }
    return ids;
}

std::uint64_t HnswIndex::State::size() const {
    std::shared_lock lock(mutex_);
    return graph_.element_count;
}

IndexStats HnswIndex::State::stats() const {
    std::shared_lock lock(mutex_);
    IndexStats stats;
    stats.total_vectors = graph_.element_count;
    stats.dimension = config_.dimension;
    // Counted as 8-byte ids, whatever the layout keeps in memory.
    stats.index_size_bytes = 8 * graph_.link_count;
    stats.memory_usage_bytes =
        std::uint64_t{config_.dimension} * graph_.element_count * 4 + stats.index_size_bytes;
    stats.metric = config_.metric;
    stats.index_type = "HNSW";
    return stats;
}

HnswConfig HnswIndex::State::config() const {
    std::shared_lock lock(mutex_);  // resize changes the capacity
    HnswConfig copy = config_;
    copy.ef_search = ef_search();
    return copy;
}

// ---------------------------------------------------------------------------
// The public operations, on the state (none in an index a move left without one)

Result<void> HnswIndex::add(std::uint64_t id, VectorView vector) {
    return state_ ? state_->add(id, vector) : capacity_error();
}

Result<void> HnswIndex::resize(std::uint64_t new_capacity) {
    return state_ ? state_->resize(new_capacity) : capacity_error();
}

std::vector<SearchResult> HnswIndex::search(VectorView query, std::uint64_t k) const {
    return state_ ? state_->search(query, k) : std::vector<SearchResult>{};
}

Result<void> HnswIndex::remove(std::uint64_t id) {
    return state_ ? state_->remove(id) : Error::not_found("Vector ID not found");
}

bool HnswIndex::contains(std::uint64_t id) const { return state_ && state_->contains(id); }

std::optional<Vector> HnswIndex::get_vector(std::uint64_t id) const {
    return state_ ? state_->get_vector(id) : std::nullopt;
}

std::optional<VectorView> HnswIndex::vector_view(std::uint64_t id) const {
    return state_ ? state_->vector_view(id) : std::nullopt;
}

std::vector<std::uint64_t> HnswIndex::live_ids() const {
    return state_ ? state_->live_ids() : std::vector<std::uint64_t>{};
}

std::uint64_t HnswIndex::size() const { return state_ ? state_->size() : 0; }

IndexStats HnswIndex::stats() const {
    if (state_) return state_->stats();
    IndexStats empty;
    empty.index_type = "HNSW";
    return empty;
}

void HnswIndex::set_ef_search(std::uint64_t ef) noexcept {
    if (state_) state_->ef_search_.store(ef, std::memory_order_relaxed);
}

std::uint64_t HnswIndex::ef_search() const noexcept { return state_ ? state_->ef_search() : 0; }

std::uint32_t HnswIndex::dimension() const noexcept { return state_ ? state_->config_.dimension : 0; }

HnswConfig HnswIndex::config() const { return state_ ? state_->config() : HnswConfig{}; }

Result<void> HnswIndex::save(std::string_view path) const {
    if (!state_) return HnswIndex(HnswConfig{}).save(path);
    return state_->save(path);
}

}  // namespace kez
