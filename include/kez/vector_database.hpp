#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kez/database_paths.hpp"
#include "kez/types/database_config.hpp"
#include "kez/types/error.hpp"
#include "kez/types/index_stats.hpp"
#include "kez/types/metadata.hpp"
#include "kez/types/query.hpp"
#include "kez/types/vector.hpp"

namespace kez {

class DirectoryLock;
class HnswIndex;
class VectorStore;
class MetadataStore;

// One database directory: a graph index, the raw vectors and the metadata
// records, kept consistent with each other behind one reader/writer lock.
//
// The graph index ("index.hnsw") is the source of truth for every vector:
// queries and get_vector read it alone, and on open "vectors.bin" is
// rewritten from the index's live vectors, whatever it held. The metadata
// records ("metadata.jsonl") are the only copy of the records.
//
// Life: construct (no I/O), then init() (or use a factory below). A database
// that is not ready touches none of its parts: its fallible operations fail
// and its look-ups answer as an empty database would.
class VectorDatabase {
public:
    explicit VectorDatabase(const DatabaseConfig& config);
    VectorDatabase(VectorDatabase&& other) noexcept;
    // Synchronises this database first when it is ready.
    VectorDatabase& operator=(VectorDatabase&& other) noexcept;
    VectorDatabase(const VectorDatabase&) = delete;
    VectorDatabase& operator=(const VectorDatabase&) = delete;
    // Synchronises a ready database; failures are dropped.
    ~VectorDatabase();

    // Opens or creates the directory's files. Must not run while another
    // thread uses the database; refused on a database that is already ready.
    // The directory stays locked against other processes until the last
    // ready database of this process on it is gone: init in another process
    // fails with IoError "Database is locked by another process". Other
    // failures: InvalidArgument for settings no index works with, a path
    // holding a NUL byte or a database that is already ready; DimensionMismatch
    // "Index dimension mismatch: ..." when "index.hnsw" was built for another
    // dimension; the parts' IoError or InvalidFormat for files they cannot read.
    Result<void> init();
    bool is_ready() const noexcept { return initialized_; }
    const DatabaseConfig& config() const noexcept { return config_; }

    // Every fallible operation below fails with InvalidArgument "Database not
    // initialized" on a database that is not ready, before anything else.

    // Vectors and records.
    // add_vector: DimensionMismatch "Dimension mismatch", InvalidArgument
    // "Vector data is null", CapacityExceeded "No vector ids left" or the
    // index's "Index capacity reached", or a store's IoError; a failed add
    // leaves nothing behind in any part.
    Result<std::uint64_t> add_vector(VectorView vector, const Metadata& record);
    // NotFound "Vector ID not found" for an id the index does not hold.
    Result<void> remove(std::uint64_t id);
    std::uint64_t remove_by_date(std::string_view date);  // never fails
    Result<void> update_metadata(std::uint64_t id, const Metadata& record);

    // Look-ups; copies, in the metadata store's order.
    std::optional<Vector> get_vector(std::uint64_t id) const;
    std::optional<Metadata> get_metadata(std::uint64_t id) const;
    std::vector<Metadata> find_by_date(std::string_view date) const;
    std::vector<Metadata> find_by_type(DocumentType type) const;
    std::vector<Metadata> find_by_asset(std::string_view asset) const;
    std::uint64_t size() const;
    std::uint64_t count_by_type(DocumentType type) const;
    IndexStats stats() const;
    // Distinct non-empty dates, ascending.
    std::vector<std::string> all_dates() const;

    // Maintenance. compact and sync fail with the stores' IoError (sync also
    // with the index file's).
    void optimize();
    Result<void> compact();
    Result<void> sync();

    // Queries: DimensionMismatch "Query dimension mismatch", InvalidArgument
    // "Query data is null".
    Result<std::vector<QueryResult>> query_vector(VectorView query, const QueryOptions& options);

    // Text and image operations. This build has no encoders: the encoding
    // forms fail with NotImplemented, and the others pass that on; the batch
    // forms fail with InvalidArgument when the two spans differ in length and
    // with InvalidInput "Failed at index i: ..." for the first input that fails.
    Result<std::uint64_t> add_text(std::string_view text, const Metadata& record,
                                   const IngestOptions& options);
    Result<std::uint64_t> add_text(std::string_view text, DocumentType type, std::string_view date,
                                   const IngestOptions& options);
    Result<std::uint64_t> add_image(const std::filesystem::path& path, const Metadata& record,
                                    const IngestOptions& options);
    Result<std::uint64_t> add_image(const std::filesystem::path& path, const IngestOptions& options);
    Result<std::vector<QueryResult>> query_text(std::string_view text, const QueryOptions& options);
    Result<std::vector<QueryResult>> query_image(const std::filesystem::path& path,
                                                 const QueryOptions& options);
    Result<std::vector<std::uint64_t>> add_texts(std::span<const std::string> texts,
                                                 std::span<const Metadata> records);
    Result<std::vector<std::uint64_t>> add_images(std::span<const std::filesystem::path> paths,
                                                  std::span<const Metadata> records);

    // One JSON line per record, for training: IoError "Failed to create output
    // file" (also for a path naming one of the database's own files) or
    // "Failed to write output file".
    Result<void> export_training_data(const std::filesystem::path& output) const;

private:
    // Hands out the next id (the caller holds the lock exclusively); nothing
    // once the id space is used up.
    std::optional<std::uint64_t> next_id();
    Result<void> sync_locked();
    Result<void> load_or_create_index();
    Result<void> open_vector_store();
    Result<void> open_metadata_store();
    Result<void> lock_directory();
    Result<void> open_parts();
    std::vector<QueryResult> run_query(VectorView query, const QueryOptions& options);
    std::vector<QueryResult> apply_filters(const std::vector<SearchResult>& hits,
                                           const QueryOptions& options) const;
    bool accepts(std::uint64_t id, const QueryOptions& options) const;
    bool is_own_file(const std::filesystem::path& candidate) const;
    void release_parts() noexcept;

    DatabaseConfig config_;
    DatabasePaths paths_;
    // Held from init until the parts are released.
    std::unique_ptr<DirectoryLock> directory_lock_;
    std::unique_ptr<HnswIndex> index_;
    std::unique_ptr<VectorStore> vector_store_;
    std::unique_ptr<MetadataStore> metadata_store_;
    // 0 once every id has been handed out: 0 never names a vector.
    std::uint64_t next_id_ = 1;
    bool initialized_ = false;
    mutable std::shared_mutex mutex_;

    // Fixed by init: later edits of the configuration record (Python can make
    // them through config()) must not change what a live database accepts.
    std::uint32_t dimension_ = 0;
    // The search width the index holds, so that a query that changes it
    // marks the index for saving.
    std::uint64_t ef_search_ = 0;
    // False while "index.hnsw" holds exactly the index in memory, so that
    // sync need not rewrite it.
    bool index_dirty_ = false;
};

// Opens the database in `dir`, reading dimension, metric and m back from its
// "config.json": IoError "Database not found at path" when it has none,
// IoError or InvalidFormat for a configuration file that cannot be read or
// holds a setting out of range (JSON syntax and type errors propagate as the
// JSON library's exceptions), then init's failures.
Result<VectorDatabase> open_database(const std::filesystem::path& dir);

// Creates a database with the standard settings in `dir`, or opens the one
// that is there with those settings.
Result<VectorDatabase> create_selvane_db(const std::filesystem::path& dir);

}  // namespace kez
