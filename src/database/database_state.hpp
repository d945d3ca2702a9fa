#pragma once

// The state of one open database: its parts, its lock and what they need
// between calls. Every successful init makes a fresh one and the handle holds
// it by pointer, so moving a handle never moves the state, while another
// handle that opens the directory again may be closing it from another
// thread. The handle keeps every state it has had until it goes away, so a
// call works on the state it loaded without holding a reference of its own.
// A closed state has released every part, its directory lock and its
// tenancy, and its paths are the handle's: what a handle keeps of it is the
// object itself, a couple of hundred bytes in one allocation.
//
// A state belongs to the process that opened it. A forked child holds a
// copy that it must never write from, and whose lock a thread of the parent
// may have held at the fork: the child's copy fails every operation before
// taking any lock, and releasing it writes nothing.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "core/writer_preferring_mutex.hpp"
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
    // `directory_paths`: the handle's, shared by all of its states.
    explicit DatabaseState(std::shared_ptr<const DatabasePaths> directory_paths);
    DatabaseState(const DatabaseState&) = delete;
    DatabaseState& operator=(const DatabaseState&) = delete;
    // Releases whatever parts are still held without synchronising them (a
    // state that failed to open, or another process's copy).
    ~DatabaseState();

    // Opening, in order: lock the directory (creating it) and name it, then
    // open the parts from its files. Neither synchronises anything.
    Result<DirectoryIdentity> lock_directory();
    Result<void> open_parts(const DatabaseConfig& config);
    // Makes the state the directory's open one.
    void mark_open(std::shared_ptr<DirectoryTenancy> directory_tenancy, std::uint32_t vector_dimension);

    // Handing the directory over to a state that opens it again: takes the
    // lock exclusively (an operation running meanwhile finishes first) and
    // synchronises, keeping the lock so that nothing changes until the new
    // state has read the files. The lock comes back unlocked when the state
    // was closed meanwhile; on a failed sync the error, with the state open
    // and untouched. Once the new state is open, `close_handed_over` closes
    // this one under that lock.
    Result<std::unique_lock<WriterPreferringMutex>> hold_synchronised();
    void close_handed_over() noexcept;

    // Closing for good, under the lock taken exclusively: synchronise
    // (dropping every failure) and release the parts, which write nothing
    // more when that sync failed. `retire` is for a
    // handle that goes away, `close_at_exit` for a process that ends. Both
    // leave alone a state that is closed already or belongs to another
    // process.
    void retire() noexcept;
    void close_at_exit() noexcept;
    // Synchronises an open state under the lock taken exclusively, dropping
    // every failure, and leaves it open.
    void sync_quietly() noexcept;

    // Whether the operations below may run: ready, or the reason not. Cheap
    // and lock-free; callers repeat it once they hold the lock.
    Result<void> check_open() const;
    bool is_open() const noexcept { return owned_here() && status_.load() == Status::Open; }

    // The operations below run under `mutex` (sync_locked and next_id
    // exclusively) on an open state.
    Result<void> sync_locked();
    // The next id, or nothing once the id space is used up.
    std::optional<std::uint64_t> next_id();
    std::vector<QueryResult> run_query(VectorView query, const QueryOptions& options);

    // A waiting writer goes before later readers: no operation takes it
    // shared while it holds it already.
    mutable WriterPreferringMutex mutex;
    // Never null; immutable, so reading it needs no lock.
    const std::shared_ptr<const DatabasePaths> paths;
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
    enum class Status : std::uint8_t { Opening, Open, OpenedAgain, ClosedAtExit, Retired };
    enum class Flush : bool { No, Yes };

    bool owned_here() const noexcept;
    // Synchronises (dropping every failure) and closes, under the lock.
    void close_locked(Status why) noexcept;
    // True when the sync succeeded.
    bool sync_dropping_failures() noexcept;
    Result<void> load_or_create_index(const DatabaseConfig& config);
    // `ids`: the index's live ids, in the order their nodes were stored.
    Result<void> open_vector_store(const DatabaseConfig& config, const std::vector<std::uint64_t>& ids);
    Result<void> open_metadata_store();
    // Both take the largest id of a live vector in the index, 0 for none.
    void set_next_id(std::uint64_t largest_vector_id);
    void drop_records_without_vectors(bool index_from_file, std::uint64_t largest_vector_id);
    // With Flush::Yes each store writes out what it holds, as its destructor
    // does; with Flush::No nothing is written.
    void release_parts(Flush flush) noexcept;
    void abandon_foreign_parts() noexcept;
    std::vector<QueryResult> apply_filters(const std::vector<SearchResult>& hits,
                                           const QueryOptions& options) const;
    bool accepts(std::uint64_t id, const QueryOptions& options) const;

    // The process that made the state (see process_generation).
    const std::uint64_t owner_;
    // Held from the directory lock until the parts are released.
    std::unique_ptr<DirectoryLock> directory_lock_;
    std::shared_ptr<DirectoryTenancy> tenancy_;
    // 0 once every id has been handed out: 0 never names a vector.
    std::uint64_t next_id_ = 1;
    // Written under the exclusive lock; read without it by the fast checks,
    // and again under the lock.
    std::atomic<Status> status_{Status::Opening};
};

// A state and one of its locks, held for the length of one call. The
// database that the call runs on keeps the state alive.
template <class Lock>
struct LockedState {
    DatabaseState* state;
    Lock lock;

    DatabaseState& operator*() const noexcept { return *state; }
    DatabaseState* operator->() const noexcept { return state; }
};

using ExclusiveState = LockedState<std::unique_lock<WriterPreferringMutex>>;
using SharedState = LockedState<std::shared_lock<WriterPreferringMutex>>;

// Whether a call may use `state` (null for a database never opened).
Result<void> check_ready(const DatabaseState* state);
// `state` locked, once it is ready: checked before the lock is taken, so
// that a closed state (or another process's copy, whose lock may be held by
// a thread that no longer exists) never waits, and again once it is held.
Result<ExclusiveState> lock_exclusive(DatabaseState* state);
Result<SharedState> lock_shared(DatabaseState* state);
// The same, but only when the lock is free now: when another thread holds it
// exclusively, or waits to (it goes first), the lock comes back not owned,
// nothing checked after the first check.
Result<SharedState> try_lock_shared(DatabaseState* state);

}  // namespace kez
