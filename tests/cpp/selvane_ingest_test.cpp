/*
 * Tests SelvaneIngest on a temporary output folder with journals, charts and reports.
 * discover_files picks the files and ingest passes each to a text or image sink, then counts them
 * in IngestStats. Without sinks, every file becomes an error line about ONNX Runtime.
 * give_encoders installs recording sinks through IngestTestSeam, which lets the tests follow
 * records, incremental skipping, date rules, failures and the watch loop.
 */
#include "kez/selvane_ingest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "database_fixture.hpp"
#include "ingest/ingest_test_seam.hpp"
#include "kez/content_hash.hpp"
#include "kez/vector_database.hpp"

namespace kez {
namespace {

namespace fs = std::filesystem;

// These are the exact error texts a driver gives when no text or image sink has been installed.
constexpr const char* TEXT_ERROR = "Text encoding requires ONNX Runtime (KEZ_USE_ONNX_RUNTIME)";
constexpr const char* IMAGE_ERROR = "Image encoding requires ONNX Runtime (KEZ_USE_ONNX_RUNTIME)";

// An output folder with one file of each kind that is collected and several
// that are not.
class IngestFolder : public ::testing::Test {
protected:
    // Only "Daily_Journal_2024-06-03.md", "charts/GOLD_2024-06-03.png" and
    // "reports/weekly_2024-06-01.md" are collected. The lower-case journal name, the file without
    // the keyword, the ".PNG" chart and the ".txt" report are not.
    IngestFolder() {
        fs::create_directories(root / "charts");
        fs::create_directories(root / "reports");
        write(root / "Daily_Journal_2024-06-03.md", "# Journal\nGold: $2,400.5, Bias: bullish\n");
        write(root / "journal_2024-06-03.md", "lower-case name: not collected");
        write(root / "notes.md", "no keyword");
        write(root / "charts/GOLD_2024-06-03.png", "png bytes");
        write(root / "charts/SILVER.PNG", "upper-case extension");
        write(root / "reports/weekly_2024-06-01.md", "## Summary\nWeekly text\n");
        write(root / "reports/x.txt", "wrong extension");
        config.selvane_output = root;
    }

    static void write(const fs::path& path, const std::string& text) { testing::write_text(path, text); }

    fs::path journal() const { return root / "Daily_Journal_2024-06-03.md"; }
    fs::path chart() const { return root / "charts/GOLD_2024-06-03.png"; }
    fs::path report() const { return root / "reports/weekly_2024-06-01.md"; }

    // A driver whose insertions succeed and are recorded, as with encoders.
    void give_encoders(SelvaneIngest& driver) {
        // Each sink returns the new number of records as its id, so ids run 1, 2, 3 in the order
        // the files were passed.
        IngestTestSeam::set_text_sink(driver, [this](std::string_view text, const Metadata& record) {
            texts.emplace_back(text);
            records.push_back(record);
            return Result<std::uint64_t>(records.size());
        });
        IngestTestSeam::set_image_sink(driver, [this](const fs::path& path, const Metadata& record) {
            images.push_back(path);
            records.push_back(record);
            return Result<std::uint64_t>(records.size());
        });
    }

    // Members are built in declaration order, so dir must come before root, which is built from
    // it.
    testing::TempDir dir;
    fs::path root = dir / "out";
    IngestConfig config;
    VectorDatabase db{DatabaseConfig{}};
    std::vector<std::string> texts;
    std::vector<fs::path> images;
    std::vector<Metadata> records;
};

TEST_F(IngestFolder, DiscoversJournalsChartsReportsInGroupOrder) {
    SelvaneIngest driver(db);
    // Files come back by group: journals, then charts, then reports.
    EXPECT_EQ(driver.discover_files(config), (std::vector<fs::path>{journal(), chart(), report()}));

    IngestConfig only_charts = config;
    only_charts.include_journals = false;
    only_charts.include_reports = false;
    EXPECT_EQ(driver.discover_files(only_charts), std::vector<fs::path>{chart()});

    // The date is inclusive: the 2024-06-01 report drops, "calendar_2024-06-02.md" stays, and the
    // undated report is kept. With the journal and the chart that makes four files.
    config.since_date = "2024-06-02";
    write(root / "reports/undated.md", "");
    write(root / "reports/calendar_2024-06-02.md", "");
    const auto since = driver.discover_files(config);
    EXPECT_EQ(std::count(since.begin(), since.end(), report()), 0);
    EXPECT_EQ(std::count(since.begin(), since.end(), root / "reports/undated.md"), 1);
    EXPECT_EQ(std::count(since.begin(), since.end(), root / "reports/calendar_2024-06-02.md"), 1);
    EXPECT_EQ(since.size(), 4u);
}

TEST_F(IngestFolder, WithoutEncodersEveryFileIsAnErrorLine) {
    SelvaneIngest driver(db);
    // Both passes give the same three errors, so a failed file is never marked as ingested.
    for (int pass = 0; pass < 2; ++pass) {  // nothing is remembered
        const IngestStats stats = driver.ingest(config).value();
        EXPECT_EQ(stats.errors, 3u);
        EXPECT_EQ(stats.journals_added + stats.charts_added + stats.reports_added + stats.skipped, 0u);
        EXPECT_EQ(stats.error_messages, (std::vector<std::string>{journal().native() + ": " + TEXT_ERROR,
                                                                  chart().native() + ": " + IMAGE_ERROR,
                                                                  report().native() + ": " + TEXT_ERROR}));
    }
    EXPECT_EQ(driver.last_stats().errors, 3u);
    EXPECT_FALSE(driver.is_ingested(journal()));
}

TEST_F(IngestFolder, MissingFolderIsAnEmptyPassAndAFileEndsIt) {
    SelvaneIngest driver(db);
    config.selvane_output = dir / "absent";
    // A missing output folder gives a pass with all counts at zero rather than an error.
    const IngestStats empty = driver.ingest(config).value();
    EXPECT_EQ(empty.errors + empty.skipped + empty.journals_added, 0u);

    config.selvane_output = root;
    ASSERT_EQ(driver.ingest(config).value().errors, 3u);
    // A regular file where the folder should be cannot be listed: the pass
    // ends with the file-system error and the latest statistics stay.
    config.selvane_output = journal();
    EXPECT_THROW((void)driver.ingest(config), fs::filesystem_error);
    EXPECT_EQ(driver.last_stats().errors, 3u);

    config.selvane_output = root;
    // A file standing where the reports folder should be makes the pass throw as well.
    fs::remove_all(root / "reports");
    write(root / "reports", "a file named like the folder");
    EXPECT_THROW((void)driver.ingest(config), fs::filesystem_error);
}

TEST_F(IngestFolder, EntriesThatAreNotRegularFilesGiveOneErrorLineEach) {
    // A pipe, a directory with a journal name, a link to the pipe and a link to a device each give
    // one error line. The three ordinary files are still added.
    ASSERT_EQ(::mkfifo((root / "Pipe_Journal.md").c_str(), 0600), 0);
    fs::create_directory(root / "Folder_Journal.md");
    fs::create_symlink(root / "Pipe_Journal.md", root / "reports/linked.md");
    fs::create_symlink("/dev/zero", root / "reports/device.md");
    SelvaneIngest driver(db);
    give_encoders(driver);
    const IngestStats stats = driver.ingest(config).value();
    EXPECT_EQ(stats.journals_added + stats.charts_added + stats.reports_added, 3u);
    EXPECT_EQ(stats.errors, 4u);
    const std::vector<std::string> expected = {
        (root / "Pipe_Journal.md").native() + ": Failed to open journal file: not a regular file",
        (root / "Folder_Journal.md").native() + ": Failed to open journal file: not a regular file",
        (root / "reports/linked.md").native() + ": Failed to open report file: not a regular file",
        (root / "reports/device.md").native() + ": Failed to open report file: not a regular file",
    };
    for (const std::string& line : expected) {
        EXPECT_EQ(std::count(stats.error_messages.begin(), stats.error_messages.end(), line), 1) << line;
    }
}

TEST_F(IngestFolder, OpenAndReadFailuresOfSingleFiles) {
    SelvaneIngest driver(db);
    // Errors from single-file calls carry no path; ingest adds the path and ": " in front when it
    // builds an error line.
    const auto missing = driver.ingest_journal(root / "Missing_Journal.md");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ErrorCode::IoError);
    EXPECT_EQ(missing.error().message, "Failed to open journal file");
    EXPECT_EQ(driver.ingest_report(root / "missing.md").error().message, "Failed to open report file");
    // A read that fails is an error, never a shortened document.
    EXPECT_EQ(driver.ingest_report("/proc/self/mem").error().message, "Failed to read report file");
    // Charts are not opened by the driver: the database answers.
    EXPECT_EQ(driver.ingest_chart(root / "charts/missing.png").error().message, IMAGE_ERROR);
}

TEST_F(IngestFolder, FileNamesThatAreNotUtf8) {
    // These name bytes are not valid UTF-8. The file is still found, and its error line carries
    // the native name, which makes four errors.
    const fs::path odd = root / "\xff\xfe_Journal.md";
    write(odd, "text");
    SelvaneIngest driver(db);
    const IngestStats stats = driver.ingest(config).value();
    EXPECT_EQ(stats.errors, 4u);
    EXPECT_EQ(std::count(stats.error_messages.begin(), stats.error_messages.end(),
                         odd.native() + ": " + TEXT_ERROR),
              1);
}

TEST_F(IngestFolder, IncrementalPassesSkipWhatThisDriverAdded) {
    SelvaneIngest driver(db);
    give_encoders(driver);
    const IngestStats first = driver.ingest(config).value();
    EXPECT_EQ(first.journals_added, 1u);
    EXPECT_EQ(first.charts_added, 1u);
    EXPECT_EQ(first.reports_added, 1u);
    EXPECT_EQ(first.errors, 0u);
    EXPECT_TRUE(driver.is_ingested(journal()));
    // A different spelling of the journal's path through "out/.." is not reported as ingested,
    // even though it normalizes lexically to the same path.
    EXPECT_FALSE(driver.is_ingested(root / "out/../Daily_Journal_2024-06-03.md"));

    const IngestStats second = driver.ingest(config).value();
    EXPECT_EQ(second.skipped, 3u);
    EXPECT_EQ(second.journals_added + second.charts_added + second.reports_added, 0u);
    // The skipped files never reached the sinks, so there are still three records.
    EXPECT_EQ(records.size(), 3u);

    config.incremental = false;
    // Turning incremental off adds every file again, and each gets a new record.
    EXPECT_EQ(driver.ingest(config).value().journals_added, 1u);
    EXPECT_EQ(records.size(), 6u);

    SelvaneIngest fresh(db);
    give_encoders(fresh);
    config.incremental = true;
    // What was ingested is remembered per driver, so a new driver on the same database adds all
    // the files again.
    EXPECT_EQ(fresh.ingest(config).value().reports_added, 1u);
}

TEST_F(IngestFolder, RecordsOfEachRoute) {
    fs::create_directories(root / "2024-05-31/charts");
    write(root / "charts/gold_weekly.png", "not really an image");
    SelvaneIngest driver(db);
    give_encoders(driver);
    const IngestStats stats = driver.ingest(config).value();
    // "gold_weekly.png" goes to the text sink as a weekly rundown instead of being encoded as a
    // chart image, which makes two reports.
    EXPECT_EQ(stats.reports_added, 2u);  // the weekly chart is routed by its name
    ASSERT_EQ(records.size(), 4u);

    // Journals are passed first, so the first record is the journal.
    const Metadata& journal_record = records[0];
    EXPECT_EQ(journal_record.type, DocumentType::Journal);
    EXPECT_EQ(journal_record.date, "2024-06-03");
    EXPECT_EQ(journal_record.source_file, journal().native());
    // "Gold: $2,400.5" gives 2400.5 once the comma is removed, and the bias is stored upper-case.
    EXPECT_EQ(journal_record.gold_price, 2400.5f);
    EXPECT_EQ(journal_record.bias, "BULLISH");
    EXPECT_EQ(journal_record.content_hash, file_hash(journal()).value());
    EXPECT_GT(journal_record.created_at, 0);
    EXPECT_GE(journal_record.updated_at, journal_record.created_at);
    EXPECT_EQ(texts[0], testing::read_text(journal()));

    for (const Metadata& record : records) {
        if (record.source_file == chart().native()) {
            EXPECT_EQ(record.type, DocumentType::Chart);
            EXPECT_EQ(record.asset, "GOLD_2024-06-03");
            EXPECT_EQ(record.date, "2024-06-03");
            // Chart records carry no content hash, while the journal's equals file_hash of the
            // file.
            EXPECT_TRUE(record.content_hash.empty());
        } else if (record.source_file == (root / "charts/gold_weekly.png").native()) {
            EXPECT_EQ(record.type, DocumentType::WeeklyRundown);
        } else if (record.source_file == report().native()) {
            EXPECT_EQ(record.type, DocumentType::WeeklyRundown);
            EXPECT_FALSE(record.gold_price);
        }
    }
    EXPECT_EQ(images, std::vector<fs::path>{chart()});

    // A dated folder dates its charts, whatever their own names say.
    records.clear();
    // The date comes from the parent "2024-05-31" folder, and the asset is the whole file stem.
    ASSERT_TRUE(driver.ingest_chart(root / "2024-05-31/charts/DXY_2024-06-03.png"));
    EXPECT_EQ(records.back().date, "2024-05-31");
    EXPECT_EQ(records.back().asset, "DXY_2024-06-03");
}

TEST_F(IngestFolder, FailuresAndExceptionsOfTheDatabaseBecomeLines) {
    SelvaneIngest driver(db);
    // Exceptions thrown by a sink become error lines made of their message, just like the Error
    // results of the image sink.
    IngestTestSeam::set_text_sink(driver, [](std::string_view, const Metadata&) -> Result<std::uint64_t> {
        throw std::length_error("too long");
    });
    IngestTestSeam::set_image_sink(driver, [](const fs::path&, const Metadata&) -> Result<std::uint64_t> {
        return Error{ErrorCode::CapacityExceeded, "Index is full"};
    });
    const IngestStats stats = driver.ingest(config).value();
    EXPECT_EQ(stats.errors, 3u);
    EXPECT_EQ(stats.error_messages, (std::vector<std::string>{journal().native() + ": too long",
                                                              chart().native() + ": Index is full",
                                                              report().native() + ": too long"}));
}

TEST_F(IngestFolder, WatchAsksBeforeEachPassAndPausesAfterIt) {
    SelvaneIngest driver(db);
    give_encoders(driver);
    std::vector<std::chrono::seconds> pauses;
    IngestTestSeam::set_pause(driver, [&pauses](std::chrono::seconds pause) { pauses.push_back(pause); });
    int asked = 0;
    // The stop check answers false, false, true, so two passes run and each is followed by a
    // 30-second pause.
    ASSERT_TRUE(driver.watch(config, [&asked] { return ++asked > 2; }));
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(pauses,
              (std::vector<std::chrono::seconds>{std::chrono::seconds(30), std::chrono::seconds(30)}));
    EXPECT_EQ(driver.last_stats().skipped, 3u);  // the second pass

    // A stop check that answers true at once means no pass and no pause.
    EXPECT_TRUE(driver.watch(config, [] { return true; }));
    EXPECT_EQ(pauses.size(), 2u);
    // An empty stop check throws std::bad_function_call when it is first called.
    EXPECT_THROW((void)driver.watch(config, {}), std::bad_function_call);
}

}  // namespace
}  // namespace kez
