#include "kez/vector_database.hpp"

#include <mutex>
#include <utility>

#include "database/config_file.hpp"
#include "database/database_errors.hpp"
#include "database/database_state.hpp"
#include "database/directory_tenancy.hpp"
#include "database/record_text.hpp"
#include "io/nul_path.hpp"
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
    return {};
}

}  // namespace

VectorDatabase::VectorDatabase(const DatabaseConfig& config) : config_(config), paths_(config_.path) {}

VectorDatabase::VectorDatabase(VectorDatabase&& other) noexcept
    : config_(std::move(other.config_)), paths_(std::move(other.paths_)), state_(std::move(other.state_)) {}

VectorDatabase& VectorDatabase::operator=(VectorDatabase&& other) noexcept {
    if (this == &other) return *this;
    if (state_) state_->retire();  // synchronised and closed, as in destruction
    config_ = std::move(other.config_);
    paths_ = std::move(other.paths_);
    state_ = std::move(other.state_);
    return *this;
}

VectorDatabase::~VectorDatabase() {
    if (state_) state_->retire();
}

bool VectorDatabase::is_ready() const noexcept { return state_ && state_->is_open(); }

// ---------------------------------------------------------------- readiness

Result<void> VectorDatabase::check_ready() const {
    if (!state_) return database_not_ready();
    // A state is made only by a successful init, and only another database
    // opening the directory again closes it while this one lives.
    if (!state_->is_open()) return database_opened_again();
    return {};
}

Result<std::unique_lock<std::shared_mutex>> VectorDatabase::lock_exclusive() const {
    if (auto ready = check_ready(); !ready) return std::move(ready).error();
    std::unique_lock lock(state_->mutex);
    // Closing takes this lock too: once it is held, the answer stands.
    if (auto ready = check_ready(); !ready) return std::move(ready).error();
    return lock;
}

Result<std::shared_lock<std::shared_mutex>> VectorDatabase::lock_shared() const {
    if (auto ready = check_ready(); !ready) return std::move(ready).error();
    std::shared_lock lock(state_->mutex);
    if (auto ready = check_ready(); !ready) return std::move(ready).error();
    return lock;
}

// ---------------------------------------------------------------- init

Result<void> VectorDatabase::init() {
    // A second init would replace parts whose changes are not on disk yet.
    if (is_ready()) return Error::invalid_argument("Database is already initialized");
    if (auto checked = check_settings(config_); !checked) return checked;
    if (has_nul_byte(paths_.root.native())) return nul_path_error();
    // Whatever happens, the state this database had (closed by another
    // database, if any) is gone; on failure nothing of the new one stays
    // behind, the directory lock included.
    state_.reset();
    auto state = std::make_shared<DatabaseState>(paths_);

    auto directory = state->lock_directory();
    if (!directory) return std::move(directory).error();
    const std::shared_ptr<DirectoryTenancy> tenancy = tenancy_of(*directory);
    std::lock_guard opening(tenancy->opening);
    // Everything the earlier database holds reaches the files before they
    // are read; it keeps the directory lock joined meanwhile, so no other
    // process can slip in.
    if (const std::shared_ptr<DatabaseState> earlier = tenancy->occupant.lock()) {
        if (auto closed = earlier->close_for_reopen(); !closed) return closed;
    }
    if (auto opened = state->open_parts(config_); !opened) return opened;

    // Losing "config.json" only changes what a later open reads back, so a
    // failed write does not fail init; it is atomic, so it never leaves a
    // truncated file behind.
    (void)write_config_file(paths_.config_file, config_.dimension, config_.metric, config_.hnsw_m);

    state->mark_open(tenancy, config_.dimension);
    tenancy->occupant = state;
    state_ = std::move(state);
    return {};
}

// ---------------------------------------------------------------- writes

Result<std::uint64_t> VectorDatabase::add_vector(VectorView vector, const Metadata& record) {
    if (auto ready = check_ready(); !ready) return std::move(ready).error();
    if (vector.size != state_->dimension) return Error::dimension_mismatch("Dimension mismatch");
    if (vector.data == nullptr) return Error::invalid_argument("Vector data is null");
    if (auto text = check_record_text(record); !text) return std::move(text).error();

    auto lock = lock_exclusive();
    if (!lock) return std::move(lock).error();
    DatabaseState& db = *state_;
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

Result<void> VectorDatabase::remove(std::uint64_t id) {
    auto lock = lock_exclusive();
    if (!lock) return std::move(lock).error();
    DatabaseState& db = *state_;
    if (auto removed = db.index->remove(id); !removed) return removed;
    db.index_dirty = true;
    (void)db.vector_store->remove(id);
    (void)db.metadata_store->remove(id);
    return {};
}

// A plain count: a database that is not ready finds no records and removes
// none, and a removal that fails is simply not counted.
std::uint64_t VectorDatabase::remove_by_date(std::string_view date) {
    std::uint64_t removed = 0;
    for (const Metadata& record : find_by_date(date)) {
        if (remove(record.id)) ++removed;
    }
    return removed;
}

Result<void> VectorDatabase::update_metadata(std::uint64_t id, const Metadata& record) {
    if (auto ready = check_ready(); !ready) return ready;
    if (auto text = check_record_text(record); !text) return text;
    auto lock = lock_exclusive();
    if (!lock) return std::move(lock).error();
    Metadata copy = record;
    copy.id = id;
    return state_->metadata_store->update(copy);
}

// ---------------------------------------------------------------- maintenance

void VectorDatabase::optimize() {
    if (auto lock = lock_exclusive()) state_->index->optimize();
}

Result<void> VectorDatabase::compact() {
    auto lock = lock_exclusive();
    if (!lock) return std::move(lock).error();
    return state_->vector_store->compact();
}

Result<void> VectorDatabase::sync() {
    auto lock = lock_exclusive();
    if (!lock) return std::move(lock).error();
    return state_->sync_locked();
}

}  // namespace kez
