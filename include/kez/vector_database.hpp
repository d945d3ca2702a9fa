#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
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

class DatabaseState;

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
//
// A directory is open in at most one database of a process at a time: init
// on a directory that another database of this process has open (however
// the path reaches it) first synchronises and closes that one, so the new
// one sees everything. The earlier database then answers as one that is not
// ready, its fallible operations failing with InvalidArgument "Database was
// opened again by another handle", and destroying it writes nothing.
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
    // thread uses this database; refused on a database that is already ready.
    // The directory stays locked against other processes until this database
    // is gone or closed: init in another process fails with IoError "Database
    // is locked by another process". When another database of this process
    // has the directory open, it is synchronised and closed first (an
    // operation it is running finishes before); if that sync fails, init
    // fails with the sync's error and the other database stays open. Other
    // failures: InvalidArgument for settings no index works with, a path
    // holding a NUL byte or a database that is already ready; DimensionMismatch
    // "Index dimension mismatch: ..." when "index.hnsw" was built for another
    // dimension; the parts' IoError or InvalidFormat for files they cannot read.
    Result<void> init();
    bool is_ready() const noexcept;
    const DatabaseConfig& config() const noexcept { return config_; }

    // Every fallible operation below fails with InvalidArgument "Database not
    // initialized" on a database that is not ready (or "Database was opened
    // again by another handle"), before anything else.

    // Vectors and records.
    // add_vector: DimensionMismatch "Dimension mismatch", InvalidArgument
    // "Vector data is null" or "Metadata field 'date' is not valid UTF-8" (or
    // another text field's name), CapacityExceeded "No vector ids left" or the
    // index's "Index capacity reached", or a store's IoError; a failed add
    // leaves nothing behind in any part.
    Result<std::uint64_t> add_vector(VectorView vector, const Metadata& record);
    // NotFound "Vector ID not found" for an id the index does not hold.
    Result<void> remove(std::uint64_t id);
    std::uint64_t remove_by_date(std::string_view date);  // never fails
    // InvalidArgument for a text field that is not valid UTF-8, as add_vector;
    // the stored record then stays as it was.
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

    // One JSON line per record, for training, into a regular file that is
    // created or emptied: IoError "Failed to create output file" (also for a
    // path naming one of the database's own files, or anything that exists
    // and is not a regular file, such as a FIFO or a device, which is refused
    // without blocking) or "Failed to write output file"; InvalidArgument for
    // a path holding a NUL byte.
    Result<void> export_training_data(const std::filesystem::path& output) const;

private:
    // The open state under its lock, or the reason this database is not ready.
    Result<std::unique_lock<std::shared_mutex>> lock_exclusive() const;
    Result<std::shared_lock<std::shared_mutex>> lock_shared() const;
    // The same reason, without the lock: for the checks that come first.
    Result<void> check_ready() const;
    // `read(state)` under the shared lock, or `empty` when not ready.
    template <class Answer, class Read>
    Answer look_up(Answer empty, Read read) const;
    bool is_own_file(const std::filesystem::path& candidate) const;

    DatabaseConfig config_;
    DatabasePaths paths_;
    // Null until init succeeds. Shared only with a database of this process
    // that opens the directory again while this one is open, which closes it
    // (it then stays here, closed, to say why this database is not ready).
    std::shared_ptr<DatabaseState> state_;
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
