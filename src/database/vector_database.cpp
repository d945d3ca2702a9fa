#include "kez/vector_database.hpp"

#include <exception>
#include <mutex>
#include <utility>

#include "database/config_file.hpp"
#include "database/database_errors.hpp"
#include "io/atomic_file.hpp"
#include "io/directory_lock.hpp"
#include "kez/hnsw_index.hpp"
#include "kez/metadata_store.hpp"
#include "kez/vector_store.hpp"

namespace kez {
namespace {

// The vector store of a database starts with this many slots.
constexpr std::uint64_t INITIAL_SLOTS = 10'000;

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
    : config_(std::move(other.config_)),
      paths_(std::move(other.paths_)),
      directory_lock_(std::move(other.directory_lock_)),
      index_(std::move(other.index_)),
      vector_store_(std::move(other.vector_store_)),
      metadata_store_(std::move(other.metadata_store_)),
      next_id_(std::exchange(other.next_id_, 1)),
      initialized_(std::exchange(other.initialized_, false)),
      dimension_(std::exchange(other.dimension_, 0)),
      ef_search_(std::exchange(other.ef_search_, 0)),
      index_dirty_(std::exchange(other.index_dirty_, false)) {}

VectorDatabase& VectorDatabase::operator=(VectorDatabase&& other) noexcept {
    if (this == &other) return *this;
    if (initialized_) {
        try {
            (void)sync();
        } catch (...) {
            // Like destruction: nothing leaves the assignment.
        }
    }
    config_ = std::move(other.config_);
    paths_ = std::move(other.paths_);
    index_ = std::move(other.index_);
    vector_store_ = std::move(other.vector_store_);
    metadata_store_ = std::move(other.metadata_store_);
    // Only now that the old parts are closed may another process take over.
    directory_lock_ = std::move(other.directory_lock_);
    next_id_ = std::exchange(other.next_id_, 1);
    initialized_ = std::exchange(other.initialized_, false);
    dimension_ = std::exchange(other.dimension_, 0);
    ef_search_ = std::exchange(other.ef_search_, 0);
    index_dirty_ = std::exchange(other.index_dirty_, false);
    return *this;
}

VectorDatabase::~VectorDatabase() {
    if (initialized_) {
        try {
            (void)sync();
        } catch (...) {
            // A destructor reports nothing; the stores flush once more below.
        }
    }
    release_parts();
}

void VectorDatabase::release_parts() noexcept {
    metadata_store_.reset();
    vector_store_.reset();
    index_.reset();
    directory_lock_.reset();
}

// ---------------------------------------------------------------- init

Result<void> VectorDatabase::init() {
    // A second init would replace parts whose changes are not on disk yet.
    if (initialized_) return Error::invalid_argument("Database is already initialized");
    if (auto checked = check_settings(config_); !checked) return checked;
    if (contains_nul(paths_.root)) return path_contains_nul();
    if (auto opened = open_parts(); !opened) {
        // Nothing of a failed open stays behind, the lock included.
        release_parts();
        return opened;
    }

    // Ids lie above every id in use anywhere: records may have outlived their
    // vectors, and vectors (in an index saved by hand) their records.
    std::uint64_t largest = 0;
    metadata_store_->for_each([&largest](const Metadata& record) { largest = std::max(largest, record.id); });
    for (const std::uint64_t id : index_->live_ids()) largest = std::max(largest, id);
    next_id_ = largest + 1;  // wraps to 0, "used up", after the largest id

    // Losing "config.json" only changes what a later open reads back, so a
    // failed write does not fail init; it is atomic, so it never leaves a
    // truncated file behind.
    (void)write_config_file(paths_.config_file, config_.dimension, config_.metric, config_.hnsw_m);

    dimension_ = config_.dimension;
    ef_search_ = index_->config().ef_search;
    initialized_ = true;
    return {};
}

Result<void> VectorDatabase::lock_directory() {
    // The lock lives on the directory itself, so the directory comes first;
    // nothing inside it is touched before the lock is held.
    try {
        std::filesystem::create_directories(paths_.root);
    } catch (const std::exception& failure) {
        return Error::io_error(failure.what());
    }
    auto lock = DirectoryLock::acquire(paths_.root);
    if (!lock) return std::move(lock).error();
    directory_lock_ = std::make_unique<DirectoryLock>(std::move(lock).value());
    return {};
}

Result<void> VectorDatabase::open_parts() {
    if (auto locked = lock_directory(); !locked) return locked;
    if (auto made = paths_.ensure_dirs(); !made) return made;
    // A writer killed mid-write leaves its temporary file behind. Once this
    // handle took the lock no other writer can be using one, so they all go;
    // a handle that joined another of this process leaves them to it.
    if (directory_lock_->first_holder()) {
        for (const auto* file :
             {&paths_.index_file, &paths_.metadata_file, &paths_.config_file, &paths_.vectors_file}) {
            remove_stale_temporaries(*file);
        }
    }
    if (auto loaded = load_or_create_index(); !loaded) return loaded;
    if (auto opened = open_vector_store(); !opened) return opened;
    return open_metadata_store();
}

Result<void> VectorDatabase::load_or_create_index() {
    if (std::filesystem::exists(paths_.index_file)) {
        auto loaded = HnswIndex::load(paths_.index_file.string());
        if (!loaded) return std::move(loaded).error();
        // An index of another dimension would refuse every vector and answer
        // every query with nothing; fail loudly instead.
        if (loaded->dimension() != config_.dimension) {
            return Error::dimension_mismatch("Index dimension mismatch: file has " +
                                             std::to_string(loaded->dimension()) + " but config has " +
                                             std::to_string(config_.dimension));
        }
        index_ = std::make_unique<HnswIndex>(std::move(loaded).value());
        index_dirty_ = false;
        return {};
    }
    HnswConfig config;
    config.dimension = config_.dimension;
    config.max_elements = config_.max_elements;
    config.m = config_.hnsw_m;
    config.ef_construction = config_.hnsw_ef_construction;
    config.ef_search = config_.hnsw_ef_search;
    config.metric = config_.metric;
    config.seed = 42;
    config.allow_replace = false;
    config.reserved = 0;
    index_ = std::make_unique<HnswIndex>(config);
    index_dirty_ = true;  // the first sync creates "index.hnsw"
    return {};
}

Result<void> VectorDatabase::open_vector_store() {
    VectorStoreConfig config;
    config.path = paths_.root;
    config.dimension = config_.dimension;
    config.initial_capacity = INITIAL_SLOTS;
    config.memory_only = config_.memory_only;
    vector_store_.reset();  // the old store flushes before the new one opens the file
    vector_store_ = std::make_unique<VectorStore>(config);
    if (auto opened = vector_store_->init(); !opened) return opened;

    // "vectors.bin" holds no ids: give the store the slots of the index's live
    // vectors so that a reopened database accepts new vectors and keeps the
    // stored ones where they are.
    const std::vector<std::uint64_t> ids = index_->live_ids();
    std::vector<VectorView> views;
    views.reserve(ids.size());
    for (const std::uint64_t id : ids) {
        const std::optional<VectorView> view = index_->vector_view(id);
        if (!view) return Error::invalid_format("Index lost the vector of a live id");
        views.push_back(*view);
    }
    auto restored = vector_store_->restore_slots(ids, views);
    // A file that cannot be written holds its slots in whatever order the
    // last writer left them. Queries and look-ups only need the index, and
    // the store refuses every addition anyway, so the database still opens.
    if (!restored && !vector_store_->writable()) return {};
    return restored;
}

Result<void> VectorDatabase::open_metadata_store() {
    metadata_store_.reset();  // the old store writes its pending records first
    metadata_store_ = std::make_unique<MetadataStore>(paths_.metadata_file);
    return metadata_store_->init();
}

// ---------------------------------------------------------------- ids

std::optional<std::uint64_t> VectorDatabase::next_id() {
    if (next_id_ == 0) return std::nullopt;
    return next_id_++;
}

// ---------------------------------------------------------------- writes

Result<std::uint64_t> VectorDatabase::add_vector(VectorView vector, const Metadata& record) {
    if (!initialized_) return database_not_ready();
    if (vector.size != dimension_) return Error::dimension_mismatch("Dimension mismatch");
    if (vector.data == nullptr) return Error::invalid_argument("Vector data is null");

    std::unique_lock lock(mutex_);
    const std::optional<std::uint64_t> id = next_id();
    if (!id) return Error::capacity_exceeded("No vector ids left");

    // Undoes whatever part of the addition happened, on an error result and on
    // an exception alike.
    struct Rollback {
        VectorDatabase& db;
        std::uint64_t id;
        bool in_index = false;
        bool in_store = false;
        bool in_records = false;
        bool done = false;
        ~Rollback() {
            if (done) return;
            if (in_records) (void)db.metadata_store_->remove(id);
            if (in_store) (void)db.vector_store_->remove(id);
            if (in_index) (void)db.index_->remove(id);
        }
    } rollback{*this, *id};

    index_dirty_ = true;
    if (auto added = index_->add(*id, vector); !added) return std::move(added).error();
    rollback.in_index = true;
    if (auto stored = vector_store_->add(*id, vector); !stored) return std::move(stored).error();
    rollback.in_store = true;

    Metadata copy = record;
    copy.id = *id;
    // The store keeps a record whose line could not be appended; a failed
    // addition must not leave it behind without its vector.
    rollback.in_records = true;
    if (auto kept = metadata_store_->add(copy); !kept) return std::move(kept).error();
    rollback.done = true;
    return *id;
}

Result<void> VectorDatabase::remove(std::uint64_t id) {
    if (!initialized_) return database_not_ready();
    std::unique_lock lock(mutex_);
    if (auto removed = index_->remove(id); !removed) return removed;
    index_dirty_ = true;
    (void)vector_store_->remove(id);
    (void)metadata_store_->remove(id);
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
    if (!initialized_) return database_not_ready();
    std::unique_lock lock(mutex_);
    Metadata copy = record;
    copy.id = id;
    return metadata_store_->update(copy);
}

// ---------------------------------------------------------------- maintenance

void VectorDatabase::optimize() {
    if (!initialized_) return;
    std::unique_lock lock(mutex_);
    index_->optimize();
}

Result<void> VectorDatabase::compact() {
    if (!initialized_) return database_not_ready();
    std::unique_lock lock(mutex_);
    return vector_store_->compact();
}

Result<void> VectorDatabase::sync() {
    if (!initialized_) return database_not_ready();
    std::unique_lock lock(mutex_);
    return sync_locked();
}

Result<void> VectorDatabase::sync_locked() {
    // Rewriting an unchanged index only costs time; the file is still checked
    // for, so that a deleted "index.hnsw" is written again.
    std::error_code status_error;
    const bool on_disk = std::filesystem::exists(paths_.index_file, status_error);
    if (index_dirty_ || !on_disk) {
        if (auto saved = index_->save(paths_.index_file.string()); !saved) return saved;
        index_dirty_ = false;
    }
    if (auto flushed = vector_store_->sync(); !flushed) return flushed;
    return metadata_store_->sync();
}

}  // namespace kez
