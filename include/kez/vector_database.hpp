#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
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
// records ("metadata.jsonl") are the only copy of the records. A sync writes
// both files out in full before either replaces its old self; while both are
// renamed, "sync.pending" names their new files, so that a sync cut short at
// any point leaves every id, at every later opening, as it was before that
// sync or as it is after it, its record and its vector together: the next
// opening (or sync) finishes the renames (database/sync_files.hpp). The
// marker exists only while a sync runs or after one was cut short.
//
// Life: construct (no I/O), then init() (or use a factory below). A database
// that is not ready touches none of its parts: its fallible operations fail
// and its look-ups answer as an empty database would.
//
// A directory is open in at most one database of a process at a time: init
// on a directory that another database of this process has open (however
// the path reaches it) synchronises that one, opens the files and only then
// closes it, so the new one sees everything and a failed opening leaves the
// earlier database open. The earlier database then answers as one that is
// not ready, its fallible operations failing with InvalidArgument "Database
// was opened again by another handle", and destroying it writes nothing.
//
// A database belongs to the process that opened it. In a child made by fork
// the copy writes nothing, ever (no sync, no flush on destruction): its
// fallible operations fail with InvalidArgument "Database was opened in
// another process", its look-ups answer as an empty database would. The
// child may open the directory itself once no other process holds it.
//
// Any number of threads may call one database at once, and init may run on
// a database that is not ready while other threads are inside its calls:
// each call works on the state it found when it began.
class VectorDatabase {
public:
    explicit VectorDatabase(const DatabaseConfig& config);
    VectorDatabase(VectorDatabase&& other) noexcept;
    // Synchronises this database first when it is ready.
    VectorDatabase& operator=(VectorDatabase&& other) noexcept;
    VectorDatabase(const VectorDatabase&) = delete;
    VectorDatabase& operator=(const VectorDatabase&) = delete;
    // Synchronises a ready database; failures are dropped, and after a
    // failed sync nothing more is written.
    ~VectorDatabase();

    // Opens or creates the directory's files; refused on a database that is
    // already ready. The directory stays locked against other processes until
    // this database is gone or closed: init in another process fails with
    // IoError "Database is locked by another process". When another database
    // of this process has the directory open, it is synchronised first (an
    // operation it is running finishes before) and held unchanged while the
    // files are read; it is closed only once this database is open. If that
    // sync or the opening fails, init fails with its error and the other
    // database stays open and usable. Other failures: InvalidArgument for
    // settings no index works with (a metric DistanceMetric does not define,
    // "Unknown metric N", among them), a path holding a NUL byte, a database
    // that is already ready, or "No database can be opened once the process
    // is exiting" after close_all_databases(); DimensionMismatch "Index
    // dimension mismatch: ..." when "index.hnsw" was built for another
    // dimension, and InvalidArgument "Index metric mismatch: file has L2 but
    // config has Cosine" (the enumerators' names) when for another metric;
    // IoError "Failed to finish an interrupted sync" when the renames of a
    // sync cut short cannot be completed (nothing is opened
    // half-synchronised); the parts' IoError or InvalidFormat for files they
    // cannot read. A failed init leaves this database as it was, and writes
    // no "config.json".
    Result<void> init();
    // Opens as init() does, with `settings` in place of config(), which it
    // neither reads nor changes (no opening changes the record): for a
    // caller that lets others change the record while the opening runs, and
    // so copies it first (the Python module does). The directory is still
    // the one this database was constructed with; only a database moved
    // from, which gave it away, tries `settings.path` instead.
    Result<void> init(const DatabaseConfig& settings);
    bool is_ready() const noexcept;
    // Why a database that was open is closed now: the error its fallible
    // operations fail with (opened again by another handle, closed at
    // process exit, or opened in another process). None while it is ready
    // and for a database that was never opened.
    std::optional<Error> closed_reason() const;
    const DatabaseConfig& config() const noexcept { return config_; }

    // Every fallible operation below fails with InvalidArgument "Database not
    // initialized" on a database that is not ready (or with the reason it was
    // closed, see closed_reason), before anything else.

    // Vectors and records.
    // add_vector: DimensionMismatch "Dimension mismatch", InvalidArgument
    // "Vector data is null" or "Metadata field 'date' is not valid UTF-8" (or
    // another text field's name), CapacityExceeded "No vector ids left" or the
    // index's "Index capacity reached", or a store's IoError; a failed add
    // leaves nothing behind in any part.
    Result<std::uint64_t> add_vector(VectorView vector, const Metadata& record);
    // NotFound "Vector ID not found" for an id with neither a vector nor a record.
    Result<void> remove(std::uint64_t id);
    // Removes every record of `date` (with its vector) at once, and counts
    // them; never fails. A database that is not ready removes nothing; a
    // caller that must tell that from a date without records passes
    // `closed`, as for the look-ups below.
    std::uint64_t remove_by_date(std::string_view date, std::optional<Error>* closed = nullptr);
    // Replaces the record of `id`, or stores one when there is none, vector
    // or not. InvalidArgument for a text field that is not valid UTF-8, as
    // add_vector; the stored record then stays as it was. A record for an id
    // without a vector is found by the look-ups, counted and exported like any
    // other, and remove takes it. At a later opening it stays while its id
    // lies below the largest id of a vector in "index.hnsw"; above it, it is
    // left out as the record of an addition whose vector never reached the
    // saved index (and gone from "metadata.jsonl" at the next sync). Without
    // "index.hnsw", or with one that holds no vector, every record stays.
    Result<void> update_metadata(std::uint64_t id, const Metadata& record);

    // Look-ups; copies, in the metadata store's order. Each answers as an
    // empty database would when the database is not ready. A caller that must
    // tell such an answer from that of a database that is really empty passes
    // `closed`: it receives the reason when the look-up found the database
    // closed (see closed_reason), even when another thread has opened this
    // database again by the time the look-up returns.
    std::optional<Vector> get_vector(std::uint64_t id, std::optional<Error>* closed = nullptr) const;
    std::optional<Metadata> get_metadata(std::uint64_t id, std::optional<Error>* closed = nullptr) const;
    std::vector<Metadata> find_by_date(std::string_view date, std::optional<Error>* closed = nullptr) const;
    std::vector<Metadata> find_by_type(DocumentType type, std::optional<Error>* closed = nullptr) const;
    std::vector<Metadata> find_by_asset(std::string_view asset, std::optional<Error>* closed = nullptr) const;
    std::uint64_t size(std::optional<Error>* closed = nullptr) const;
    std::uint64_t count_by_type(DocumentType type, std::optional<Error>* closed = nullptr) const;
    IndexStats stats(std::optional<Error>* closed = nullptr) const;
    // Distinct non-empty dates, ascending.
    std::vector<std::string> all_dates(std::optional<Error>* closed = nullptr) const;

    // Where a look-up waits for the database's lock when it cannot take it
    // at once. A caller that holds something other threads need (the Python
    // module holds the interpreter lock) passes one to the forms below: they
    // answer as the forms above, and take a free lock at once as those do,
    // but hand a wait for a busy one, with the read after it, to `run`, which
    // gives that up meanwhile. `run(context, wait, waiting)` calls
    // `wait(waiting)` once, and returns once it has, passing on what it
    // throws. Everything else (the readiness check, the empty answer of a
    // database that is not ready) happens on the caller's side of `run`.
    struct LockWaitPlace {
        void (*run)(void* context, void (*wait)(void* waiting), void* waiting);
        void* context;
    };
    std::optional<Vector> get_vector(std::uint64_t id, std::optional<Error>* closed,
                                     LockWaitPlace place) const;
    std::optional<Metadata> get_metadata(std::uint64_t id, std::optional<Error>* closed,
                                         LockWaitPlace place) const;
    std::uint64_t size(std::optional<Error>* closed, LockWaitPlace place) const;
    IndexStats stats(std::optional<Error>* closed, LockWaitPlace place) const;

    // Maintenance. compact and sync fail with the stores' IoError (sync also
    // with the index file's, and with IoError "Failed to finish an
    // interrupted sync" when an earlier sync of this database that failed
    // between its renames still cannot be completed). A failed sync leaves
    // the changes in memory for the next one to write.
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
    // The state of the current opening, or null. A call loads the pointer
    // once and works on that state, whatever init does to this database
    // meanwhile: every state it ever had stays alive until it goes away.
    DatabaseState* state() const noexcept { return state_.load(std::memory_order_acquire); }
    // Makes `next` the current state, keeping the one it replaces.
    void publish_state(std::shared_ptr<DatabaseState> next);
    // `read(state)` under the shared lock, or `empty` when not ready (and
    // then the reason in `closed`, when given, for a state that was open).
    template <class Answer, class Read>
    Answer look_up(Answer empty, std::optional<Error>* closed, Read read) const;
    // The same, waiting for a busy lock in `place`.
    template <class Answer, class Read>
    Answer look_up(Answer empty, std::optional<Error>* closed, Read read, LockWaitPlace place) const;
    // What stats() answers before it looks: only a database that is not
    // ready needs the empty answer, which says what the settings say. Inline,
    // so that stats() compiles as if it made it itself.
    IndexStats stats_before_looking() const {
        IndexStats empty;
        if (!is_ready()) {
            empty.dimension = config_.dimension;
            empty.metric = config_.metric;
            empty.index_type = "HNSW";
        }
        return empty;
    }

    DatabaseConfig config_;
    // Made once, from the configuration this database was constructed with,
    // and shared by every state it opens, so that a state it keeps after it
    // was replaced owns none of the paths' memory. Null once moved from.
    std::shared_ptr<const DatabasePaths> paths_;
    // Null until init succeeds. A state closed by another database (or by
    // the process's exit) stays current to say why this database is not
    // ready. Loading it writes no shared memory, so calls from any number of
    // threads share nothing but the state's own lock.
    std::atomic<DatabaseState*> state_{nullptr};
    // Every state this database has had, the current one last. A replaced
    // state has released its parts already (its directory was opened again
    // or closed at exit), or is another process's copy, which is never
    // touched; it stays so that a call still inside it keeps working. What
    // stays is the state object alone (see DatabaseState), some 250 bytes
    // with its place here: 2.5 MB for a handle opened 10,000 times.
    std::vector<std::shared_ptr<DatabaseState>> states_;
    // Guards `states_` for the few instructions that change it. It holds the
    // process generation of its holder, so that a forked child takes it over
    // from a thread of its parent instead of waiting forever.
    std::atomic<std::uint64_t> states_guard_{0};
};

// Opens the database in `dir`, reading dimension, metric and m back from its
// "config.json": IoError "Database not found at path" when it has none,
// IoError or InvalidFormat for a configuration file that cannot be read or
// holds a setting out of range, InvalidFormat "Invalid config file: unknown
// metric N" for a metric DistanceMetric does not define (JSON syntax and
// type errors propagate as the JSON library's exceptions), then init's
// failures: a metric that differs from the one "index.hnsw" was built with
// among them.
Result<VectorDatabase> open_database(const std::filesystem::path& dir);

// Creates a database with the standard settings in `dir`, or opens the one
// that is there with those settings.
Result<VectorDatabase> create_selvane_db(const std::filesystem::path& dir);

// Synchronises every database that this process has open, each once the
// operations running on it have finished, and leaves them open; failures are
// dropped. For a process about to exit, before code that still runs during
// its teardown (the Python module runs it when the interpreter begins to exit).
void sync_all_databases() noexcept;

// Synchronises and closes every database that this process has open, each
// once the operations running on it have finished; their later operations
// fail with InvalidArgument "Database was closed at process exit", and every
// later init fails. For a process that ends while threads may still be
// inside calls (the Python module runs it once the interpreter has finished).
void close_all_databases() noexcept;

}  // namespace kez
