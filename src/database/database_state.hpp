#pragma once

// The state of one open database: its parts, its lock and what they need
// between calls. Every successful init makes a fresh one and the handle holds
// it by pointer, so moving a handle never moves the state, while another
// handle that opens the directory again may be closing it from another
// thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "database/directory_tenancy.hpp"
#include "io/directory_lock.hpp"
#include "kez/database_paths.hpp"
#include "kez/types/database_config.hpp"
#include "kez/types/error.hpp"
#include "kez/types/metadata.hpp"
#include "kez/types/query.hpp"
#include "kez/types/vector.hpp"

namespace kez {

class HnswIndex;
class VectorStore;
class MetadataStore;

class DatabaseState {
public:
    explicit DatabaseState(const DatabasePaths& directory_paths);
    DatabaseState(const DatabaseState&) = delete;
    DatabaseState& operator=(const DatabaseState&) = delete;
    // Releases whatever parts are still held, without synchronising them.
    ~DatabaseState();

    // Opening, in order: lock the directory (creating it) and name it, then
    // open the parts from its files. Neither synchronises anything.
    Result<DirectoryIdentity> lock_directory();
    Result<void> open_parts(const DatabaseConfig& config);
    // Makes the state the directory's open one.
    void mark_open(std::shared_ptr<DirectoryTenancy> directory_tenancy, std::uint32_t vector_dimension);

    // Closing, each under the lock taken exclusively, so that an operation
    // running meanwhile finishes first; a state that is no longer open is
    // left alone. `close_for_reopen` synchronises and, only if that
    // succeeded, releases the parts; on failure the state stays open and
    // untouched. `retire` synchronises (dropping every failure) and releases
    // the parts: the handle is going away.
    Result<void> close_for_reopen();
    void retire() noexcept;

    bool is_open() const noexcept { return open_.load(std::memory_order_acquire); }

    // The operations below run under `mutex` (sync_locked and next_id
    // exclusively) on an open state.
    Result<void> sync_locked();
    // The next id, or nothing once the id space is used up.
    std::optional<std::uint64_t> next_id();
    std::vector<QueryResult> run_query(VectorView query, const QueryOptions& options);

    mutable std::shared_mutex mutex;
    const DatabasePaths paths;
    std::unique_ptr<HnswIndex> index;
    std::unique_ptr<VectorStore> vector_store;
    std::unique_ptr<MetadataStore> metadata_store;
    // Fixed when the state opens: later edits of the configuration record
    // (Python can make them through config()) must not change what a live
    // database accepts. Read without the lock.
    std::uint32_t dimension = 0;
    // The search width the index holds, so that a query that changes it
    // marks the index for saving.
    std::uint64_t ef_search = 0;
    // False while "index.hnsw" holds exactly the index in memory, so that
    // sync need not rewrite it.
    bool index_dirty = false;

private:
    Result<void> load_or_create_index(const DatabaseConfig& config);
    Result<void> open_vector_store(const DatabaseConfig& config);
    Result<void> open_metadata_store();
    void set_next_id();
    void drop_records_without_vectors(bool index_from_file);
    void release_parts() noexcept;
    std::vector<QueryResult> apply_filters(const std::vector<SearchResult>& hits,
                                           const QueryOptions& options) const;
    bool accepts(std::uint64_t id, const QueryOptions& options) const;

    // Held from the directory lock until the parts are released.
    std::unique_ptr<DirectoryLock> directory_lock_;
    std::shared_ptr<DirectoryTenancy> tenancy_;
    // 0 once every id has been handed out: 0 never names a vector.
    std::uint64_t next_id_ = 1;
    // Written under the exclusive lock; read without it by the handle's
    // fast checks, and again under the lock.
    std::atomic<bool> open_{false};
};

}  // namespace kez
