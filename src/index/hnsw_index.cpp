// The public class: construction and moves, and each operation handed to the
// state (none in an index a move left without one); removal and look-ups.

#include "kez/hnsw_index.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "index/hnsw_state.hpp"
#include "io/atomic_file.hpp"

namespace kez {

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

// The state is taken first, and the source then gets a fresh empty state built from it, so a
// moved-from index keeps the same settings and still accepts additions, with size() reporting 0.
HnswIndex::HnswIndex(HnswIndex&& other) noexcept : state_(std::move(other.state_)) {
    other.state_ = emptied_or_none(state_.get());
}

HnswIndex& HnswIndex::operator=(HnswIndex&& other) noexcept {
    // Without this guard a self-move would take the state out and then replace it with an empty
    // copy, losing every stored vector.
    if (this == &other) return *this;
    // Any state *this held before is destroyed here when it is replaced.
    state_ = std::move(other.state_);
    other.state_ = emptied_or_none(state_.get());
    return *this;
}

HnswIndex::~HnswIndex() = default;

Result<void> HnswIndex::State::resize(std::uint64_t new_capacity) {
    std::unique_lock lock(mutex_);
    // Equal is allowed: with 100 live elements, resize(100) succeeds and leaves no room for more
    // additions, while resize(99) fails.
    if (new_capacity < graph_.element_count) {
        return Error::invalid_argument("New capacity must be at least current element count");
    }
    // Storage grows on demand, so only the limit changes.
    config_.max_elements = new_capacity;
    return {};
}

// ---------------------------------------------------------------------------
// Removal and look-ups

Result<void> HnswIndex::State::remove(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    auto& g = graph_;
    const auto it = g.handles.find(id);
    // An id whose handle maps to NO_SLOT was removed earlier; its handle stays in the map, so it
    // is refused the same way as an id never seen.
    if (it == g.handles.end() || g.handle_slots[it->second] == NO_SLOT) {
        return Error::not_found("Vector ID not found");
    }
    // The slot is marked dead before the handle is cleared, because the handle is the only route
    // to it. Its links stay in place, and searches skip it through handle_slots.
    mark_dead(g.handle_slots[it->second]);
    g.handle_slots[it->second] = NO_SLOT;
    --g.element_count;
    // The entry point is re-elected only while nodes remain; at zero it is left as is, and
    // searches and insertions test element_count first.
    if (g.entry_point == id && g.element_count > 0) elect_entry_point();
    return {};
}

bool HnswIndex::State::contains(std::uint64_t id) const {
    std::shared_lock lock(mutex_);
    return live_slot_of(id) != NO_SLOT;
}

std::optional<Vector> HnswIndex::State::get_vector(std::uint64_t id) const {
    std::shared_lock lock(mutex_);
    const std::uint32_t slot = live_slot_of(id);
    if (slot == NO_SLOT) return std::nullopt;
    Vector copy(config_.dimension);
    // The row is copied under the shared lock, so the result does not change with later writes.
    std::copy(row(slot), row(slot) + config_.dimension, copy.data.begin());
    return copy;
}

std::optional<VectorView> HnswIndex::State::vector_view(std::uint64_t id) const {
    std::shared_lock lock(mutex_);
    const std::uint32_t slot = live_slot_of(id);
    if (slot == NO_SLOT) return std::nullopt;
    // No copy is made: the view points into the stored row.
    return VectorView{row(slot), config_.dimension};
}

std::vector<std::uint64_t> HnswIndex::State::live_ids() const {
    std::shared_lock lock(mutex_);
    std::vector<std::uint64_t> ids;
    // element_count is exactly the number of live slots, so this reserve fits the result.
    ids.reserve(graph_.element_count);
    // Every slot is walked, dead ones included, so ids come out in storage order, not id order.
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
    // The first factor is 64-bit so the product cannot overflow 32 bits. For example, dimension
    // 128, 1000 vectors and 5000 links give 512000 + 40000 = 552000 bytes.
    stats.memory_usage_bytes =
        std::uint64_t{config_.dimension} * graph_.element_count * 4 + stats.index_size_bytes;
    stats.metric = config_.metric;
    stats.index_type = "HNSW";
    return stats;
}

HnswConfig HnswIndex::State::config() const {
    std::shared_lock lock(mutex_);  // resize changes the capacity
    HnswConfig copy = config_;
    // set_ef_search writes the atomic without the lock, so the stored copy's value is replaced
    // with the current one.
    copy.ef_search = ef_search();
    return copy;
}
// ---------------------------------------------------------------------------
// The public operations, on the state (none in an index a move left without one)

Result<void> HnswIndex::add(std::uint64_t id, VectorView vector) {
    // An index left without a state refuses additions with the same error as a full one.
    return state_ ? state_->add(id, vector) : hnsw::capacity_error();
}

Result<void> HnswIndex::resize(std::uint64_t new_capacity) {
    return state_ ? state_->resize(new_capacity) : hnsw::capacity_error();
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
    // A relaxed store suffices because only this one value is shared; searches read it through
    // ef_search().
    if (state_) state_->ef_search_.store(ef, std::memory_order_relaxed);
}

std::uint64_t HnswIndex::ef_search() const noexcept { return state_ ? state_->ef_search() : 0; }

std::uint32_t HnswIndex::dimension() const noexcept { return state_ ? state_->config_.dimension : 0; }

HnswConfig HnswIndex::config() const { return state_ ? state_->config() : HnswConfig{}; }

Result<void> HnswIndex::save(std::string_view path) const {
    auto prepared = prepare_save(path);
    // The file is installed only when preparation succeeded; otherwise its error is returned as
    // is.
    if (!prepared) return std::move(prepared).error();
    return prepared->install();
}

Result<AtomicFileWriter> HnswIndex::prepare_save(std::string_view path) const {
    // An index without a state is saved as an empty index with default settings, by preparing the
    // save on a temporary one.
    if (!state_) return HnswIndex(HnswConfig{}).prepare_save(path);
    return state_->prepare_save(path);
}
}  // namespace kez
