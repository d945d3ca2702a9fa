#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kez {

// What one ingestion pass collects from a Selvane output folder.
struct IngestConfig {
    std::filesystem::path selvane_output;
    bool include_journals = true;           // "*Journal*.md" in the folder itself
    bool include_charts = true;             // "charts/*.png"
    bool include_reports = true;            // "reports/*.md"
    bool overwrite_existing = false;        // carried for callers; the driver does not read it
    bool incremental = true;                // skip files this driver has already added
    std::optional<std::string> since_date;  // drop files named with an earlier date
};

// The outcome of one pass; counters are per pass, never cumulative.
struct IngestStats {
    std::uint64_t journals_added = 0;
    std::uint64_t charts_added = 0;
    std::uint64_t reports_added = 0;
    std::uint64_t skipped = 0;
    std::uint64_t errors = 0;
    // One line per failure, in processing order: "<path>: <message>".
    std::vector<std::string> error_messages;
};

}  // namespace kez
