#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kez/types/error.hpp"
#include "kez/types/metadata.hpp"

namespace kez {

class AtomicFileWriter;

// Every metadata record in memory, keyed by id, persisted as JSON lines
// ("metadata.jsonl"): add() appends one line at once, update() and remove()
// only mark the store dirty, and sync() replaces the whole file atomically.
// Loading replays the lines in order (a later line for an id wins) and skips
// lines it cannot read.
//
// Look-ups by date, type and asset use secondary indexes; their results come
// in no particular order. Move-only. Not thread-safe: the owner serialises
// writers; the const look-ups may run concurrently with each other.
class MetadataStore {
public:
    explicit MetadataStore(std::filesystem::path path);
    MetadataStore(MetadataStore&& other) noexcept;
    MetadataStore& operator=(MetadataStore&& other) noexcept;
    MetadataStore(const MetadataStore&) = delete;
    MetadataStore& operator=(const MetadataStore&) = delete;
    // Syncs (errors dropped) and closes the append stream.
    ~MetadataStore();

    // Loads the file when it exists; a missing file is an empty store. Fails
    // as load() does.
    Result<void> init();

    // Adds the file's records to those held. IoError "Failed to open metadata
    // file" when the file cannot be read.
    Result<void> load();

    // Stores the record and appends its line. When the line cannot be written
    // completely the error is IoError "Failed to open metadata file for
    // append", the partial line is cut off again and the record stays in
    // memory (dirty, so the next sync writes it; remove() it to undo). The
    // next add opens a fresh stream.
    Result<void> add(const Metadata& metadata);

    // Stores the record (inserting it when absent); writes nothing until sync.
    // Never fails.
    Result<void> update(const Metadata& metadata);

    // Erases the record if present; writes nothing until sync. Never fails.
    Result<void> remove(std::uint64_t id);

    std::optional<Metadata> get(std::uint64_t id) const;
    // The stored record itself, or null; valid until the store next changes.
    // For callers that only look at a record, such as a query's filter.
    const Metadata* find(std::uint64_t id) const;
    bool contains(std::uint64_t id) const { return entries_.contains(id); }
    std::size_t size() const noexcept { return entries_.size(); }

    // Records whose field equals the argument byte for byte.
    std::vector<Metadata> find_by_date(std::string_view date) const;
    std::vector<Metadata> find_by_type(DocumentType type) const;
    std::vector<Metadata> find_by_asset(std::string_view asset) const;
    std::vector<Metadata> all() const;

    // Calls `visit` with every stored record, in the order all() lists them,
    // without copying them; the store must not change meanwhile.
    template <class Visit>
    void for_each(Visit&& visit) const {
        for (const auto& entry : entries_) visit(entry.second);
    }

    // When dirty, rewrites the file with one line per record through a
    // temporary file that is renamed over it (skipped when the file already
    // holds exactly those bytes). IoError "Failed to open metadata file for
    // writing" when the temporary file cannot be created, "Failed to write
    // metadata file" when writing or replacing fails; either way the old file
    // is untouched and the store stays dirty.
    Result<void> sync();

    // sync() in steps, for a caller that replaces the file together with
    // another one: the new file, complete beside the old one, for the caller
    // to install() (io/atomic_file.hpp) and then call mark_synced(); nothing
    // when the store is clean or the file already holds its bytes (the store
    // is clean then). Fails as sync() does, the store staying dirty.
    Result<std::optional<AtomicFileWriter>> prepare_sync();
    void mark_synced() noexcept { dirty_ = false; }

    // Closes the append stream, so that the next add opens the file by its
    // name again: for a caller that has replaced the file itself.
    void close_append_stream() noexcept;

    // Forgets unsynchronised changes and closes the append stream, so that
    // the destructor writes nothing. For a copy of a store that belongs to
    // another process (one inherited through fork).
    void close_without_sync() noexcept;
    bool dirty() const noexcept { return dirty_; }
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
    };
    using IdSet = std::unordered_set<std::uint64_t>;
    using StringIndex = std::unordered_map<std::string, IdSet, StringHash, std::equal_to<>>;

    void store(const Metadata& metadata);
    void index(const Metadata& metadata);
    void unindex(const Metadata& metadata);
    std::vector<Metadata> copies_of(const IdSet* ids) const;
    Result<void> append_line(const std::string& line);
    void take_over(MetadataStore& other) noexcept;

    std::filesystem::path path_;
    std::unordered_map<std::uint64_t, Metadata> entries_;
    StringIndex by_date_;
    StringIndex by_asset_;
    std::array<IdSet, 256> by_type_;
    int append_fd_ = -1;
    bool dirty_ = false;
};

}  // namespace kez
