/*
 * SelvaneIngest walks an output folder, picks out journal, chart and report files, and sends each
 * to a markdown path or an image path that stores one record through the vector database or an
 * installed sink. A pass in ingest() takes its file list from discover_files, skips paths already
 * in ingested_paths_ when the config is incremental, and turns each file's returned error or
 * thrown exception into one counted error line, so the loop goes on to the next file. Only a
 * successful add records a path, and last_stats_ keeps the counts of the latest pass. watch()
 * repeats passes, with a pause between them, until should_stop returns true.
 */
#include "kez/selvane_ingest.hpp"

#include <thread>

#include "database/entry_records.hpp"
#include "ingest/market_figures.hpp"
#include "io/nul_path.hpp"
#include "io/regular_file.hpp"
#include "kez/content_hash.hpp"
#include "kez/document_analysis.hpp"
#include "kez/vector_database.hpp"

namespace kez {
namespace {

namespace fs = std::filesystem;

// The open and read messages for read_regular_file; ingest_markdown picks the pair by markdown
// kind.
constexpr FileMessages JOURNAL_FILE{"Failed to open journal file", "Failed to read journal file"};
constexpr FileMessages REPORT_FILE{"Failed to open report file", "Failed to read report file"};
// The wait between two passes of watch().
constexpr std::chrono::seconds WATCH_PAUSE{30};

// Builds one error line as "<path>: <message>", with the path in its native spelling.
std::string failure_line(const fs::path& path, std::string_view message) {
    std::string line = path.native();
    line += ": ";
    line += message;
    return line;
}

}  // namespace

SelvaneIngest::SelvaneIngest(VectorDatabase& database) noexcept : db_(database) {}

Result<IngestStats> SelvaneIngest::ingest(const IngestConfig& config) {
    IngestStats stats;
    // A pass cannot fail, so a folder that names another folder is reported
    // the way a file that cannot be handled is: one error line.
    if (has_nul_byte(config.selvane_output.native())) {
        ++stats.errors;
        stats.error_messages.push_back(failure_line(config.selvane_output, nul_path_error().message));
        last_stats_ = stats;
        return stats;
    }
    const std::vector<fs::path> paths = discover_files(config);
    for (const fs::path& path : paths) {
        if (config.incremental && is_ingested(path)) {
            ++stats.skipped;
            continue;
        }
        // Routed by name alone: the folder a file came from plays no part.
        const DocumentType type = detect_document_type(path.filename().native(), {});
        // Points at the counter for the detected type. Any type that is neither Journal nor Chart
        // counts as a report, the same fallback the dispatch below uses, so counter and handler
        // always agree.
        std::uint64_t* added = type == DocumentType::Journal ? &stats.journals_added
                               : type == DocumentType::Chart ? &stats.charts_added
                                                             : &stats.reports_added;
        // Catching per file keeps one failing file from ending the pass; the exception's text
        // becomes its error line.
        try {
            auto id = type == DocumentType::Journal ? ingest_journal(path)
                      : type == DocumentType::Chart ? ingest_chart(path)
                                                    : ingest_report(path);
            if (id) {
                ++*added;
            } else {
                ++stats.errors;
                stats.error_messages.push_back(failure_line(path, id.error().message));
            }
        } catch (const std::exception& failure) {
            ++stats.errors;
            stats.error_messages.push_back(failure_line(path, failure.what()));
        }
    }
    // Stored on both exits from the pass, so the early NUL return above also leaves its stats
    // here.
    last_stats_ = stats;
    return stats;
}

Result<std::uint64_t> SelvaneIngest::ingest_journal(const fs::path& path) {
    return ingest_markdown(path, MarkdownKind::Journal);
}

Result<std::uint64_t> SelvaneIngest::ingest_report(const fs::path& path) {
    return ingest_markdown(path, MarkdownKind::Report);
}

Result<std::uint64_t> SelvaneIngest::ingest_markdown(const fs::path& path, MarkdownKind kind) {
    if (has_nul_byte(path.native())) return nul_path_error();
    auto text = read_regular_file(path, kind == MarkdownKind::Journal ? JOURNAL_FILE : REPORT_FILE);
    if (!text) return std::move(text).error();
    // The parser sees the file name as well as the text.
    auto document = parse_markdown(*text, path.filename().native());
    if (!document) return std::move(document).error();
    Metadata record = create_metadata(*document, path);
    // A journal is forced to the Journal type; a report keeps whatever type the parsed document
    // carries.
    if (kind == MarkdownKind::Journal) record.type = DocumentType::Journal;
    auto id = add_text(document->content, record);
    // Only a successful add marks the path, so a file that failed is tried again on the next
    // incremental pass.
    if (id) ingested_paths_.insert(path.native());
    return id;
}

Result<std::uint64_t> SelvaneIngest::ingest_chart(const fs::path& path) {
    // The image itself is the database's to read; a path that the system
    // would cut short at a NUL is refused here all the same.
    if (has_nul_byte(path.native())) return nul_path_error();
    Metadata record;
    record.type = DocumentType::Chart;
    record.source_file = path.native();
    record.asset = chart_asset(path);
    // A dated folder dates every chart in it, whatever the chart's own name.
    auto date = extract_date_from_filename(path.parent_path().native());
    if (!date) date = extract_date_from_filename(path.filename().native());
    if (date) record.date = std::move(*date);
    record.created_at = now_millis();
    record.updated_at = now_millis();
    auto id = add_image(path, record);
    if (id) ingested_paths_.insert(path.native());
    return id;
}

Result<void> SelvaneIngest::watch(const IngestConfig& config, std::function<bool()> should_stop) {
    // should_stop is checked only before each pass; a pass or pause already under way runs to its
    // end.
    while (!should_stop()) {
        auto stats = ingest(config);
        // An error from ingest ends the watch at once and is returned.
        if (!stats) return std::move(stats).error();
        // An installed pause_ hook replaces the real sleep.
        if (pause_) {
            pause_(WATCH_PAUSE);
        } else {
            // Resumes after a signal with the time left, so each pause is whole.
            std::this_thread::sleep_for(WATCH_PAUSE);
        }
    }
    return {};
}

std::vector<fs::path> SelvaneIngest::discover_files(const IngestConfig& config) const {
    // The throwing forms on purpose: a folder that exists but cannot be read
    // ends the pass with the system's message and the path.
    std::vector<fs::path> found;
    const fs::path& root = config.selvane_output;
    // A missing root yields an empty list, and the pass then reports zero files.
    if (has_nul_byte(root.native()) || !fs::exists(root)) return found;  // with a NUL it names no folder
    const auto collect = [&found](const fs::path& folder, auto keep) {
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            if (keep(entry.path())) found.push_back(entry.path());
        }
    };
    // Journals are .md files directly in the root whose names contain "Journal" (case-sensitive);
    // charts are .png files in root/charts and reports .md files in root/reports. No subfolder is
    // descended.
    if (config.include_journals) {
        collect(root, [](const fs::path& path) {
            return path.extension() == ".md" && path.filename().native().find("Journal") != std::string::npos;
        });
    }
    if (config.include_charts && fs::exists(root / "charts")) {
        collect(root / "charts", [](const fs::path& path) { return path.extension() == ".png"; });
    }
    if (config.include_reports && fs::exists(root / "reports")) {
        collect(root / "reports", [](const fs::path& path) { return path.extension() == ".md"; });
    }
    // Drops files whose name date is earlier than since_date; files without a date in their name
    // are kept.
    if (config.since_date) {
        std::erase_if(found, [&since = *config.since_date](const fs::path& path) {
            const auto date = extract_date_from_filename(path.filename().native());
            return date && *date < since;
        });
    }
    return found;
}

// Matches the exact native path string, so the same file reached by another spelling counts as not
// yet ingested.
bool SelvaneIngest::is_ingested(const fs::path& path) const {
    return ingested_paths_.contains(path.native());
}

Metadata SelvaneIngest::create_metadata(const ParsedDocument& document, const fs::path& path) const {
    Metadata record;
    record.type = document.type;
    record.date = document.date;
    record.bias = document.bias;
    record.source_file = path.native();
    copy_market_figures(document, record);
    // The hash is taken over the parsed content, not over the raw file bytes.
    record.content_hash = content_hash(document.content);
    record.created_at = now_millis();
    record.updated_at = now_millis();
    return record;
}

// An installed text_sink_ takes the record instead of the database.
Result<std::uint64_t> SelvaneIngest::add_text(std::string_view text, const Metadata& record) {
    if (text_sink_) return text_sink_(text, record);
    return db_.add_text(text, record, IngestOptions{});
}

// The same choice for images: image_sink_ when installed, otherwise the database.
Result<std::uint64_t> SelvaneIngest::add_image(const fs::path& path, const Metadata& record) {
    if (image_sink_) return image_sink_(path, record);
    return db_.add_image(path, record, IngestOptions{});
}

}  // namespace kez
