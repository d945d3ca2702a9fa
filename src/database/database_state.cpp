#include "database/database_state.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <mutex>
#include <utility>

#include "database/database_errors.hpp"
#include "database/metric_names.hpp"
#include "database/sync_files.hpp"
#include "io/atomic_file.hpp"
#include "io/process_generation.hpp"
#include "kez/hnsw_index.hpp"
#include "kez/metadata_store.hpp"
#include "kez/vector_store.hpp"

namespace kez {
namespace {

// The vector store of a database starts with this many slots.
constexpr std::uint64_t INITIAL_SLOTS = 10'000;

}  // namespace

DatabaseState::DatabaseState(std::shared_ptr<const DatabasePaths> directory_paths)
    : paths(std::move(directory_paths)), owner_(process_generation()) {}

DatabaseState::~DatabaseState() {
    if (owned_here()) {
        release_parts(Flush::No);
    } else {
        abandon_foreign_parts();
    }
}

bool DatabaseState::owned_here() const noexcept { return owner_ == process_generation(); }

void DatabaseState::release_parts(Flush flush) noexcept {
    if (flush == Flush::No) {
        if (metadata_store) metadata_store->close_without_sync();
        if (vector_store) vector_store->close_without_sync();
    }
    metadata_store.reset();
    vector_store.reset();
    index.reset();
    // Only now that the parts are closed may another process take over.
    directory_lock_.reset();
    tenancy_.reset();
}

void DatabaseState::abandon_foreign_parts() noexcept {
    // A thread of the parent that held the lock at the fork left the parts
    // half changed, and it does not exist here to finish: they are left as
    // they are rather than walked through to free them.
    if (!mutex.try_lock()) {
        (void)metadata_store.release();
        (void)vector_store.release();
        (void)index.release();
        directory_lock_.reset();  // a copy's release does nothing
        tenancy_.reset();
        return;
    }
    release_parts(Flush::No);
    mutex.unlock();
}

// ---------------------------------------------------------------- readiness

Result<void> DatabaseState::check_open() const {
    // Another process's copy says so before anything else: its lock and
    // status are the parent's, frozen at the fork.
    if (!owned_here()) return database_of_another_process();
    switch (status_.load(std::memory_order_acquire)) {
        case Status::Open: return {};
        case Status::OpenedAgain: return database_opened_again();
        case Status::ClosedAtExit: return database_closed_at_exit();
        case Status::Opening:
        case Status::Retired: break;
    }
    return database_not_ready();
}

Result<void> check_ready(const DatabaseState* state) {
    if (state == nullptr) return database_not_ready();
    return state->check_open();
}

namespace {

// `how`: nothing to wait for the lock, std::try_to_lock not to.
template <class Lock, class... How>
Result<LockedState<Lock>> lock_state(DatabaseState* state, How... how) {
    if (auto ready = check_ready(state); !ready) return std::move(ready).error();
    Lock lock(state->mutex, how...);
    if constexpr (sizeof...(How) != 0) {
        if (!lock.owns_lock()) return LockedState<Lock>{state, std::move(lock)};
    }
    // Closing takes this lock too: once it is held, the answer stands.
    if (auto ready = state->check_open(); !ready) return std::move(ready).error();
    return LockedState<Lock>{state, std::move(lock)};
}

}  // namespace

Result<ExclusiveState> lock_exclusive(DatabaseState* state) {
    return lock_state<std::unique_lock<WriterPreferringMutex>>(state);
}

Result<SharedState> lock_shared(DatabaseState* state) {
    return lock_state<std::shared_lock<WriterPreferringMutex>>(state);
}

Result<SharedState> try_lock_shared(DatabaseState* state) {
    return lock_state<std::shared_lock<WriterPreferringMutex>>(state, std::try_to_lock);
}

// ---------------------------------------------------------------- opening

Result<DirectoryIdentity> DatabaseState::lock_directory() {
    // The lock lives on the directory itself, so the directory comes first;
    // nothing inside it is touched before the lock is held.
    try {
        std::filesystem::create_directories(paths->root);
    } catch (const std::exception& failure) {
        return Error::io_error(failure.what());
    }
    auto lock = DirectoryLock::acquire(paths->root);
    if (!lock) return std::move(lock).error();
    directory_lock_ = std::make_unique<DirectoryLock>(std::move(lock).value());
    return directory_lock_->identity();
}

Result<void> DatabaseState::open_parts(const DatabaseConfig& config) {
    if (auto made = paths->ensure_dirs(); !made) return made;
    // A sync cut short between its renames left a marker naming the
    // temporaries still to rename; they must not go with the others below.
    if (auto finished = finish_interrupted_sync(*paths); !finished) return std::move(finished).error();
    // A writer killed mid-write leaves its temporary file behind. The caller
    // holds the directory lock and holds any other database of this process
    // on the directory exclusively, so no writer can be using one: they all go.
    for (const auto* file : {&paths->index_file, &paths->metadata_file, &paths->config_file,
                             &paths->vectors_file, &paths->sync_marker_file}) {
        remove_stale_temporaries(*file);
    }
    if (auto loaded = load_or_create_index(config); !loaded) return loaded;
    const std::vector<std::uint64_t> vector_ids = index->live_ids();
    if (auto opened = open_vector_store(config, vector_ids); !opened) return opened;
    if (auto opened = open_metadata_store(); !opened) return opened;
    const std::uint64_t largest_vector_id =
        vector_ids.empty() ? 0 : *std::max_element(vector_ids.begin(), vector_ids.end());
    set_next_id(largest_vector_id);
    // Only an index read from its file starts out clean.
    drop_records_without_vectors(/*index_from_file=*/!index_dirty, largest_vector_id);
    ef_search = index->config().ef_search;
    return {};
}

void DatabaseState::mark_open(std::shared_ptr<DirectoryTenancy> directory_tenancy,
                              std::uint32_t vector_dimension) {
    tenancy_ = std::move(directory_tenancy);
    dimension = vector_dimension;
    status_.store(Status::Open, std::memory_order_release);
}

Result<void> DatabaseState::load_or_create_index(const DatabaseConfig& config) {
    if (std::filesystem::exists(paths->index_file)) {
        auto loaded = HnswIndex::load(paths->index_file.string());
        if (!loaded) return std::move(loaded).error();
        // An index of another dimension would refuse every vector and answer
        // every query with nothing; fail loudly instead.
        if (loaded->dimension() != config.dimension) {
            return Error::dimension_mismatch("Index dimension mismatch: file has " +
                                             std::to_string(loaded->dimension()) + " but config has " +
                                             std::to_string(config.dimension));
        }
        // Queries compute with the index's metric whatever the settings say,
        // and init would then write the settings' metric into "config.json".
        if (loaded->config().metric != config.metric) {
            return Error::invalid_argument("Index metric mismatch: file has " +
                                           metric_name(loaded->config().metric) + " but config has " +
                                           metric_name(config.metric));
        }
        index = std::make_unique<HnswIndex>(std::move(loaded).value());
        index_dirty = false;
        return {};
    }
    HnswConfig settings;
    settings.dimension = config.dimension;
    settings.max_elements = config.max_elements;
    settings.m = config.hnsw_m;
    settings.ef_construction = config.hnsw_ef_construction;
    settings.ef_search = config.hnsw_ef_search;
    settings.metric = config.metric;
    settings.seed = 42;
    settings.allow_replace = false;
    settings.reserved = 0;
    index = std::make_unique<HnswIndex>(settings);
    index_dirty = true;  // the first sync creates "index.hnsw"
    return {};
}

Result<void> DatabaseState::open_vector_store(const DatabaseConfig& config,
                                              const std::vector<std::uint64_t>& ids) {
    VectorStoreConfig settings;
    settings.path = paths->root;
    settings.dimension = config.dimension;
    settings.initial_capacity = INITIAL_SLOTS;
    settings.memory_only = config.memory_only;
    vector_store = std::make_unique<VectorStore>(settings);
    if (auto opened = vector_store->init(); !opened) return opened;

    // "vectors.bin" holds no ids: give the store the slots of the index's live
    // vectors so that a reopened database accepts new vectors and keeps the
    // stored ones where they are.
    std::vector<VectorView> views;
    views.reserve(ids.size());
    for (const std::uint64_t id : ids) {
        const std::optional<VectorView> view = index->vector_view(id);
        if (!view) return Error::invalid_format("Index lost the vector of a live id");
        views.push_back(*view);
    }
    auto restored = vector_store->restore_slots(ids, views);
    // A file that cannot be written holds its slots in whatever order the
    // last writer left them. Queries and look-ups only need the index, and
    // the store refuses every addition anyway, so the database still opens.
    if (!restored && !vector_store->writable()) return {};
    return restored;
}

Result<void> DatabaseState::open_metadata_store() {
    metadata_store = std::make_unique<MetadataStore>(paths->metadata_file);
    return metadata_store->init();
}

void DatabaseState::set_next_id(std::uint64_t largest_vector_id) {
    // Ids lie above every id in use anywhere: records may have outlived their
    // vectors, and vectors (in an index saved by hand) their records.
    std::uint64_t largest = largest_vector_id;
    metadata_store->for_each([&largest](const Metadata& record) { largest = std::max(largest, record.id); });
    next_id_ = largest + 1;  // wraps to 0, "used up", after the largest id
}

void DatabaseState::drop_records_without_vectors(bool index_from_file, std::uint64_t largest_vector_id) {
    // A record is appended at each addition, the index saved only at sync, and
    // ids only grow: the records of additions that never reached the saved
    // index whole (a crash, or a sync that failed) all lie above the largest
    // id it holds. Every record below it stays, with or without a vector: it
    // is one that an earlier opening kept (every later vector lies above it),
    // or one that update_metadata stored. Without the index file, or with one
    // that holds no vector, nothing tells a leftover apart, so every record
    // stays. The next id is already set, and stays above the dropped ids.
    if (!index_from_file || largest_vector_id == 0) return;
    std::vector<std::uint64_t> leftovers;
    metadata_store->for_each([&](const Metadata& record) {
        if (record.id > largest_vector_id) leftovers.push_back(record.id);
    });
    for (const std::uint64_t id : leftovers) (void)metadata_store->remove(id);
}

std::optional<std::uint64_t> DatabaseState::next_id() {
    if (next_id_ == 0) return std::nullopt;
    return next_id_++;
}

// ---------------------------------------------------------------- closing

Result<std::unique_lock<WriterPreferringMutex>> DatabaseState::hold_synchronised() {
    std::unique_lock lock(mutex);
    if (!is_open()) {
        lock.unlock();
        return lock;
    }
    if (auto synced = sync_locked(); !synced) return std::move(synced).error();
    return lock;
}

void DatabaseState::close_handed_over() noexcept {
    // Synchronised by hold_synchronised and unchanged since: there is
    // nothing left for the stores to flush.
    status_.store(Status::OpenedAgain, std::memory_order_release);
    release_parts(Flush::No);
}

void DatabaseState::retire() noexcept { close_locked(Status::Retired); }

void DatabaseState::close_at_exit() noexcept { close_locked(Status::ClosedAtExit); }

void DatabaseState::sync_quietly() noexcept {
    // Checked before the lock: another process's copy must never wait on it.
    if (!is_open()) return;
    std::unique_lock lock(mutex);
    if (is_open()) (void)sync_dropping_failures();
}

void DatabaseState::close_locked(Status why) noexcept {
    if (!is_open()) return;  // as in sync_quietly
    std::unique_lock lock(mutex);
    if (!is_open()) return;
    const bool synced = sync_dropping_failures();
    status_.store(why, std::memory_order_release);
    // After a failed sync the records alone must not be written over the
    // files: a removed record would go while its vector stays in the index.
    // The files stay as that sync left them, for the next opening.
    release_parts(synced ? Flush::Yes : Flush::No);  // the stores flush once more after a sync
}

bool DatabaseState::sync_dropping_failures() noexcept {
    try {
        return sync_locked().has_value();
    } catch (...) {
        // Nothing leaves here: its callers are destructors and exits.
        return false;
    }
}

Result<void> DatabaseState::sync_locked() {
    // Only an earlier sync of this state that failed between its renames
    // leaves a marker here (the opening finished any other). It is completed
    // first: the files then agree again, and this sync starts from them.
    auto finished = finish_interrupted_sync(*paths);
    if (!finished) return std::move(finished).error();
    if (*finished) metadata_store->close_append_stream();  // its file may have been replaced

    // Both files are written out before either replaces its old self (see
    // sync_files.hpp). Rewriting an unchanged index only costs time; the file
    // is still checked for, so that a deleted "index.hnsw" is written again.
    SyncFiles files;
    std::error_code status_error;
    const bool on_disk = std::filesystem::exists(paths->index_file, status_error);
    if (index_dirty || !on_disk) {
        auto prepared = index->prepare_save(paths->index_file.string());
        if (!prepared) return std::move(prepared).error();
        files.index.emplace(std::move(prepared).value());
    }
    if (auto flushed = vector_store->sync(); !flushed) return flushed;
    auto records = metadata_store->prepare_sync();
    if (!records) return std::move(records).error();
    files.metadata = std::move(records).value();

    const bool index_written = files.index.has_value();
    const bool records_written = files.metadata.has_value();
    if (auto installed = install_sync_files(*paths, files); !installed) return installed;
    if (index_written) index_dirty = false;
    if (records_written) metadata_store->mark_synced();
    return {};
}

}  // namespace kez
