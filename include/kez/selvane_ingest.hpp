#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kez/types/document.hpp"
#include "kez/types/error.hpp"
#include "kez/types/ingest.hpp"
#include "kez/types/metadata.hpp"

namespace kez {

class VectorDatabase;

// Walks a Selvane output folder and hands its journals, charts and reports to
// a database's text and image insertion. It remembers, for its own lifetime,
// which files it added, so that an incremental pass skips them.
//
// The database is not owned and must outlive the driver. One driver must not
// be used from two threads at once.
class SelvaneIngest {
public:
    explicit SelvaneIngest(VectorDatabase& db) noexcept;

    // One pass. Per-file failures become error lines, and so does an output
    // folder whose path holds a NUL byte ("<folder>: Path contains a NUL
    // byte", nothing listed); a folder that exists but cannot be listed
    // throws the file-system exception before any file is handled, and then
    // the latest statistics stay as they were.
    Result<IngestStats> ingest(const IngestConfig& config);

    // One file each. A path holding a NUL byte fails with InvalidArgument
    // "Path contains a NUL byte" before any file or the database is touched.
    // The markdown forms fail with IoError "Failed to open journal file"
    // (with ": not a regular file" for anything else) or "Failed to read
    // journal file" ("report" for reports); every form then passes on the
    // database's failure to add the text or image.
    Result<std::uint64_t> ingest_journal(const std::filesystem::path& path);
    Result<std::uint64_t> ingest_chart(const std::filesystem::path& path);
    Result<std::uint64_t> ingest_report(const std::filesystem::path& path);

    // Passes until `should_stop` (asked before each pass) returns true, with a
    // 30-second pause after each pass; fails as a pass does.
    Result<void> watch(const IngestConfig& config, std::function<bool()> should_stop);

    const IngestStats& last_stats() const noexcept { return last_stats_; }

    // Journals, then charts, then reports, each folder in listing order;
    // nothing for a folder that does not exist or whose path holds a NUL.
    std::vector<std::filesystem::path> discover_files(const IngestConfig& config) const;
    bool is_ingested(const std::filesystem::path& path) const;
    Metadata create_metadata(const ParsedDocument& document, const std::filesystem::path& path) const;

private:
    enum class MarkdownKind { Journal, Report };

    friend struct IngestTestSeam;
    using TextSink = std::function<Result<std::uint64_t>(std::string_view, const Metadata&)>;
    using ImageSink = std::function<Result<std::uint64_t>(const std::filesystem::path&, const Metadata&)>;
    using Pause = std::function<void(std::chrono::seconds)>;

    Result<std::uint64_t> ingest_markdown(const std::filesystem::path& path, MarkdownKind kind);
    Result<std::uint64_t> add_text(std::string_view text, const Metadata& record);
    Result<std::uint64_t> add_image(const std::filesystem::path& path, const Metadata& record);

    VectorDatabase& db_;
    IngestStats last_stats_;
    std::unordered_set<std::string> ingested_paths_;

    // Test-only stand-ins for the database's insertions and for the pause of
    // watch; empty in every driver the library makes, which then calls the
    // database and sleeps itself. Set only through IngestTestSeam.
    TextSink text_sink_;
    ImageSink image_sink_;
    Pause pause_;
};

}  // namespace kez
