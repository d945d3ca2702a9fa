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
    // fails with IoError "Database is locked by another process".
    Result<void> init();
    bool is_ready() const noexcept { return initialized; }
    const DatabaseConfig& config() const noexcept { return config_; }

    // Vectors and records.
    Result<std::uint64_t> add_vector(VectorView vector, const Metadata& record);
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

    // Maintenance.
    void optimize();
    Result<void> compact();
    Result<void> sync();

    // Queries.
    Result<std::vector<QueryResult>> query_vector(VectorView query, const QueryOptions& options);

    // Text and image entry points. This build has no encoders: the encoding
    // forms fail with NotImplemented, and the others pass that on.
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

    // Distinct non-empty dates, ascending.
    std::vector<std::string> all_dates() const;
    // One JSON line per record, for training.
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
    DatabasePaths paths;
    // Held from init until the parts are released.
    std::unique_ptr<DirectoryLock> directory_lock_;
    std::unique_ptr<HnswIndex> index;
    std::unique_ptr<VectorStore> vector_store;
    std::unique_ptr<MetadataStore> metadata_store;
    // 0 once every id has been handed out: 0 never names a vector.
    std::uint64_t next_id_ = 1;
    bool initialized = false;
    mutable std::shared_mutex mutex;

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
// "config.json".
Result<VectorDatabase> open_database(const std::filesystem::path& dir);

// Creates a database with the standard settings in `dir`, or opens the one
// that is there with those settings.
Result<VectorDatabase> create_selvane_db(const std::filesystem::path& dir);

}  // namespace kez
