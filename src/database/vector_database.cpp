#include "kez/vector_database.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "database/config_file.hpp"
#include "database/database_errors.hpp"
#include "database/database_state.hpp"
#include "database/directory_tenancy.hpp"
#include "database/metric_names.hpp"
#include "database/record_text.hpp"
#include "database/sync_files.hpp"
#include "io/nul_path.hpp"
#include "io/process_generation.hpp"
#include "kez/hnsw_index.hpp"
#include "kez/metadata_store.hpp"
#include "kez/vector_store.hpp"

namespace kez {
namespace {

// Settings with which no index could work; refused before any file is touched.
Result<void> check_settings(const DatabaseConfig& config) {
    if (config.dimension == 0) return Error::invalid_argument("Dimension must be at least 1");
    if (config.hnsw_m < 2) return Error::invalid_argument("hnsw_m must be at least 2");
    if (config.hnsw_ef_construction == 0) {
        return Error::invalid_argument("hnsw_ef_construction must be at least 1");
    }
    // It would compute as Cosine, and "config.json" would then hold a metric
    // that open_database refuses.
    if (!is_known_metric(config.metric)) {
        return Error::invalid_argument("Unknown metric " + metric_name(config.metric));
    }
    return {};
}

// Holds a database's guard of its list of states while it changes. A holder
// from another process is a thread that did not survive a fork: it is taken
// over instead of waited for.
class StateGuard {
public:
    explicit StateGuard(std::atomic<std::uint64_t>& word) noexcept : word_(word) {
        const std::uint64_t mine = process_generation();
        std::uint64_t seen = 0;
        while (
            !word_.compare_exchange_weak(seen, mine, std::memory_order_acquire, std::memory_order_relaxed)) {
            // Another thread of this process: its turn first. Otherwise the
            // guard looked free or was a ghost's; try again against what was seen.
            if (seen == mine) {
                seen = 0;
                std::this_thread::yield();
            }
        }
    }
    StateGuard(const StateGuard&) = delete;
    StateGuard& operator=(const StateGuard&) = delete;
    ~StateGuard() { word_.store(0, std::memory_order_release); }

private:
    std::atomic<std::uint64_t>& word_;
};

}  // namespace

VectorDatabase::VectorDatabase(const DatabaseConfig& config)
    : config_(config), paths_(std::make_shared<const DatabasePaths>(config_.path)) {}

VectorDatabase::VectorDatabase(VectorDatabase&& other) noexcept
    : config_(std::move(other.config_)),
      paths_(std::move(other.paths_)),
      state_(other.state_.exchange(nullptr)),
      states_(std::exchange(other.states_, {})) {}

VectorDatabase& VectorDatabase::operator=(VectorDatabase&& other) noexcept {
    if (this == &other) return *this;
    if (DatabaseState* const mine = state()) mine->retire();  // synchronised and closed, as in destruction
    config_ = std::move(other.config_);
    paths_ = std::move(other.paths_);
    // No other thread uses either database meanwhile, so the states this
    // one had may go.
    state_.store(other.state_.exchange(nullptr), std::memory_order_release);
    states_ = std::exchange(other.states_, {});
    return *this;
}

VectorDatabase::~VectorDatabase() {
    // Another process's copy is left alone here and released without a write.
    if (DatabaseState* const mine = state()) mine->retire();
}

void VectorDatabase::publish_state(std::shared_ptr<DatabaseState> next) {
    StateGuard guard(states_guard_);
    states_.push_back(std::move(next));
    state_.store(states_.back().get(), std::memory_order_release);
}

bool VectorDatabase::is_ready() const noexcept {
    const DatabaseState* const current = state();
    return current != nullptr && current->is_open();
}

std::optional<Error> VectorDatabase::closed_reason() const {
    const DatabaseState* const current = state();
    if (current == nullptr) return std::nullopt;
    auto ready = current->check_open();
    if (ready) return std::nullopt;
    return std::move(ready).error();
}

// ---------------------------------------------------------------- init

Result<void> VectorDatabase::init() { return init(config_); }

Result<void> VectorDatabase::init(const DatabaseConfig& settings) {
    // A second init would replace parts whose changes are not on disk yet.
    if (is_ready()) return Error::invalid_argument("Database is already initialized");
    if (auto checked = check_settings(settings); !checked) return checked;
    // A database moved from gave its paths away, and the move emptied its
    // configuration's path too: it tries that one. Made here rather than
    // stored, since two inits of one database may run at once.
    const std::shared_ptr<const DatabasePaths> paths =
        paths_ ? paths_ : std::make_shared<const DatabasePaths>(settings.path);
    if (has_nul_byte(paths->root.native())) return nul_path_error();
    if (opening_stopped()) return opening_after_exit();  // before the directory is made
    // On failure nothing of the new state stays behind, the directory lock
    // included, and this database keeps the state it had.
    auto state = std::make_shared<DatabaseState>(paths);

    auto directory = state->lock_directory();
    if (!directory) return std::move(directory).error();
    const std::shared_ptr<DirectoryTenancy> tenancy = tenancy_of(*directory);
    std::lock_guard opening(tenancy->opening);
    if (opening_stopped()) return opening_after_exit();
    // Two inits of this database take turns here as well.
    if (is_ready()) return Error::invalid_argument("Database is already initialized");
    // Refused before anything changes, the earlier database's sync included:
    // no sync of both files could write its marker.
    if (auto replaceable = check_sync_marker_replaceable(*paths); !replaceable) return replaceable;

    // The earlier database is synchronised and then held, so that nothing it
    // holds changes until this one has read the files; it keeps the directory
    // lock joined meanwhile, so no other process can slip in. It is closed
    // only once this database is open: a failed opening leaves it as it was.
    // Declared before its lock, so that it outlives it.
    const std::shared_ptr<DatabaseState> earlier = tenancy->occupant.lock();
    std::unique_lock<WriterPreferringMutex> earlier_held;
    if (earlier) {
        auto held = earlier->hold_synchronised();
        if (!held) return std::move(held).error();
        earlier_held = std::move(held).value();
    }
    if (auto opened = state->open_parts(settings); !opened) {
        // The files could not be opened again, so the earlier database's
        // index in memory is the good copy: its next sync writes it back.
        if (earlier_held.owns_lock()) earlier->index_dirty = true;
        return opened;
    }

    // Losing "config.json" only changes what a later open reads back, so a
    // failed write does not fail init; it is atomic, so it never leaves a
    // truncated file behind.
    (void)write_config_file(paths->config_file, settings.dimension, settings.metric, settings.hnsw_m);

    if (earlier_held.owns_lock()) earlier->close_handed_over();
    state->mark_open(tenancy, settings.dimension);
    tenancy->occupant = state;
    publish_state(std::move(state));
    return {};
}

namespace {

// Runs `step` on the state that has each directory open, under the
// directory's opening lock, so that no opening hands it over meanwhile.
void for_each_open_state(const std::vector<std::shared_ptr<DirectoryTenancy>>& tenancies,
                         void (DatabaseState::*step)() noexcept) {
    for (const std::shared_ptr<DirectoryTenancy>& tenancy : tenancies) {
        std::lock_guard opening(tenancy->opening);
        if (const std::shared_ptr<DatabaseState> occupant = tenancy->occupant.lock()) ((*occupant).*step)();
    }
}

}  // namespace

void sync_all_databases() noexcept { for_each_open_state(every_tenancy(), &DatabaseState::sync_quietly); }

void close_all_databases() noexcept {
    for_each_open_state(close_every_tenancy(), &DatabaseState::close_at_exit);
}

// ---------------------------------------------------------------- writes

Result<std::uint64_t> VectorDatabase::add_vector(VectorView vector, const Metadata& record) {
    DatabaseState* const current = state();
    if (auto ready = check_ready(current); !ready) return std::move(ready).error();
    if (vector.size != current->dimension) return Error::dimension_mismatch("Dimension mismatch");
    if (vector.data == nullptr) return Error::invalid_argument("Vector data is null");
    if (auto text = check_record_text(record); !text) return std::move(text).error();

    auto locked = lock_exclusive(current);
    if (!locked) return std::move(locked).error();
    DatabaseState& db = **locked;
    const std::optional<std::uint64_t> id = db.next_id();
    if (!id) return Error::capacity_exceeded("No vector ids left");

    // Undoes whatever part of the addition happened, on an error result and on
    // an exception alike.
    struct Rollback {
        DatabaseState& db;
        std::uint64_t id;
        bool in_index = false;
        bool in_store = false;
        bool in_records = false;
        bool done = false;
        ~Rollback() {
            if (done) return;
            if (in_records) (void)db.metadata_store->remove(id);
            if (in_store) (void)db.vector_store->remove(id);
            if (in_index) (void)db.index->remove(id);
        }
    } rollback{db, *id};

    db.index_dirty = true;
    if (auto added = db.index->add(*id, vector); !added) return std::move(added).error();
    rollback.in_index = true;
    if (auto stored = db.vector_store->add(*id, vector); !stored) return std::move(stored).error();
    rollback.in_store = true;

    Metadata copy = record;
    copy.id = *id;
    // The store keeps a record whose line could not be appended; a failed
    // addition must not leave it behind without its vector.
    rollback.in_records = true;
    if (auto kept = db.metadata_store->add(copy); !kept) return std::move(kept).error();
    rollback.done = true;
    return *id;
}

namespace {

// Removes the vector and the record of `id`, under the exclusive lock.
Result<void> remove_locked(DatabaseState& db, std::uint64_t id) {
    if (auto removed = db.index->remove(id); !removed) {
        // update_metadata stores a record for any id, vector or not; such a
        // record goes on its own.
        if (!db.metadata_store->contains(id)) return removed;
        (void)db.metadata_store->remove(id);
        return {};
    }
    db.index_dirty = true;
    (void)db.vector_store->remove(id);
    (void)db.metadata_store->remove(id);
    return {};
}

}  // namespace

Result<void> VectorDatabase::remove(std::uint64_t id) {
    auto locked = lock_exclusive(state());
    if (!locked) return std::move(locked).error();
    return remove_locked(**locked, id);
}

// A plain count: a database that is not ready finds no records and removes
// none. The records are found and removed under one hold of the lock, so the
// count is every record of the date, and a state closed before the call
// removes nothing and gives its reason (as a look-up does).
std::uint64_t VectorDatabase::remove_by_date(std::string_view date, std::optional<Error>* closed) {
    DatabaseState* const current = state();
    auto locked = lock_exclusive(current);
    if (!locked) {
        // A database never opened has no state, and no reason to give.
        if (closed != nullptr && current != nullptr) *closed = std::move(locked).error();
        return 0;
    }
    DatabaseState& db = **locked;
    std::uint64_t removed = 0;
    for (const Metadata& record : db.metadata_store->find_by_date(date)) {
        if (remove_locked(db, record.id)) ++removed;
    }
    return removed;
}

Result<void> VectorDatabase::update_metadata(std::uint64_t id, const Metadata& record) {
    DatabaseState* const current = state();
    if (auto ready = check_ready(current); !ready) return ready;
    if (auto text = check_record_text(record); !text) return text;
    auto locked = lock_exclusive(current);
    if (!locked) return std::move(locked).error();
    Metadata copy = record;
    copy.id = id;
    return (*locked)->metadata_store->update(copy);
}

// ---------------------------------------------------------------- maintenance

void VectorDatabase::optimize() {
    if (auto locked = lock_exclusive(state())) (*locked)->index->optimize();
}

Result<void> VectorDatabase::compact() {
    auto locked = lock_exclusive(state());
    if (!locked) return std::move(locked).error();
    return (*locked)->vector_store->compact();
}

Result<void> VectorDatabase::sync() {
    auto locked = lock_exclusive(state());
    if (!locked) return std::move(locked).error();
    return (*locked)->sync_locked();
}

}  // namespace kez
