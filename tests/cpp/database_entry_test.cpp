/*
 * Tests the database's entry points in a build without encoders, the argument checks of batch
 * insertion, the date listing and export_training_data, covering its line format, file mode, the
 * paths it refuses and a failing write. export_promptly runs an export on its own thread with a
 * time limit and, if the export blocks, opens the FIFO for reading to release it. FileSizeLimit
 * lowers the file size limit for one scope and ignores SIGXFSZ so that a write past it fails
 * instead of killing the process. type_of reports a path's own type without following a symlink.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "bound_socket.hpp"
#include "database_fixture.hpp"
#include "kez/vector_database.hpp"

namespace fs = std::filesystem;
using namespace kez;
using namespace kez::testing;

namespace {

// Exports on another thread and waits a few seconds for the answer. An export
// still running by then is stuck in the open of a FIFO; opening the FIFO for
// reading releases it, so that the test fails instead of hanging.
Result<void> export_promptly(const VectorDatabase& database, const fs::path& output) {
    // std::launch::async gives the export a thread of its own, so wait_for can give up on it; the
    // lambda holds references, so the result must be collected with get before this function
    // returns, on either path.
    auto exported = std::async(std::launch::async, [&] { return database.export_training_data(output); });
    if (exported.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return exported.get();
    ADD_FAILURE() << "export to " << output << " blocked";
    // O_NONBLOCK lets this reader open without waiting for a writer. An open for writing waits
    // until a reader appears, so this releases the stuck export.
    const int reader = ::open(output.c_str(), O_RDONLY | O_NONBLOCK);
    // The reader stays open until the export has finished; closing it earlier could leave a writer
    // without a reader again.
    Result<void> outcome = exported.get();
    if (reader >= 0) ::close(reader);
    return outcome;
}

// Files this process writes can grow to `bytes` at most while the guard
// lives; SIGXFSZ is ignored meanwhile, so that a write past the limit fails
// with EFBIG instead of ending the process.
class FileSizeLimit {
public:
    // SIGXFSZ is ignored before the limit is lowered, so no write can ever pass the limit while
    // the signal would still end the process. Both the old action and the old limit are kept for
    // the destructor.
    explicit FileSizeLimit(rlim_t bytes) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &saved_action_);
        ::getrlimit(RLIMIT_FSIZE, &saved_limit_);
        rlimit limit = saved_limit_;
        // Only the soft limit changes. Keeping the hard limit lets the destructor raise the soft
        // limit back without privileges.
        limit.rlim_cur = bytes;
        // active_ is false when setrlimit fails, and callers check it, so a test cannot pass
        // merely because no limit was ever in force.
        active_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    // A copy would restore the saved limit and signal action a second time.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    // The limit is raised before the signal action returns, the reverse of the constructor's
    // order.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_limit_);
        ::sigaction(SIGXFSZ, &saved_action_, nullptr);
    }
    bool active() const { return active_; }

private:
    struct sigaction saved_action_ {};
    rlimit saved_limit_{};
    bool active_ = false;
};

// symlink_status does not follow a link, so a symlink reports as one instead of as its target.
fs::file_type type_of(const fs::path& path) { return fs::symlink_status(path).type(); }

}  // namespace

// The database already holds id 1. After four failed adds and two failed queries the next add
// still gets id 2, which shows that a failed encoding never takes an id.
TEST(DatabaseEntry, EncodersAreMissingAndTakeNoId) {
    TempDir dir;
    auto database = ready_database(small_config(dir.path()));
    add_or_fail(database, vector_of(4, 1.0f));
    const IngestOptions options;
    struct Case {
        Result<std::uint64_t> result;
        const char* message;
    };
    const Case adds[] = {
        {database.add_text("gold", Metadata{}, options),
         "Text encoding requires ONNX Runtime (KEZ_USE_ONNX_RUNTIME)"},
        {database.add_text("gold", DocumentType::Journal, "2024-01-01", options),
         "Text encoding requires ONNX Runtime (KEZ_USE_ONNX_RUNTIME)"},
        {database.add_image("charts/XAUUSD.png", Metadata{}, options),
         "Image encoding requires ONNX Runtime (KEZ_USE_ONNX_RUNTIME)"},
        {database.add_image("charts/XAUUSD.png", options),
         "Image encoding requires ONNX Runtime (KEZ_USE_ONNX_RUNTIME)"},
    };
    for (const Case& item : adds) {
        ASSERT_FALSE(item.result);
        EXPECT_EQ(item.result.error().code, ErrorCode::NotImplemented);
        EXPECT_EQ(item.result.error().message, item.message);
    }
    auto text_query = database.query_text("gold", {});
    ASSERT_FALSE(text_query);
    EXPECT_EQ(text_query.error().message, "Text query requires ONNX Runtime (KEZ_USE_ONNX_RUNTIME)");
    auto image_query = database.query_image("a.png", {});
    ASSERT_FALSE(image_query);
    EXPECT_EQ(image_query.error().message, "Image query requires ONNX Runtime (KEZ_USE_ONNX_RUNTIME)");

    EXPECT_EQ(add_or_fail(database, vector_of(4, 2.0f)), 2u);
    EXPECT_FALSE(fs::exists(dir / "missing.png"));

    // The same answers on a database that is not ready.
    VectorDatabase idle(small_config(dir / "idle"));
    // The idle database was never initialised, yet it gives NotImplemented and not another error.
    EXPECT_EQ(idle.add_text("x", Metadata{}, options).error().code, ErrorCode::NotImplemented);
}

// A length mismatch fails with InvalidArgument before anything is encoded. Empty arrays succeed
// with no ids. With matching lengths the first item's error is wrapped as InvalidInput under
// "Failed at index 0: ".
TEST(DatabaseEntry, BatchInsertion) {
    TempDir dir;
    auto database = ready_database(small_config(dir.path()));
    const std::vector<std::string> texts{"a", "b"};
    const std::vector<Metadata> one(1);
    auto mismatch = database.add_texts(texts, one);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().code, ErrorCode::InvalidArgument);
    EXPECT_EQ(mismatch.error().message, "Texts and metadata arrays must have the same size");

    const std::vector<fs::path> paths{"a.png", "b.png"};
    auto image_mismatch = database.add_images(paths, one);
    ASSERT_FALSE(image_mismatch);
    EXPECT_EQ(image_mismatch.error().message, "Paths and metadata arrays must have the same size");

    EXPECT_TRUE(database.add_texts({}, {}).value().empty());
    EXPECT_TRUE(database.add_images({}, {}).value().empty());

    const std::vector<Metadata> two(2);
    auto failed = database.add_texts(texts, two);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, ErrorCode::InvalidInput);
    EXPECT_EQ(failed.error().message,
              "Failed at index 0: Text encoding requires ONNX Runtime (KEZ_USE_ONNX_RUNTIME)");
    auto failed_images = database.add_images(paths, two);
    ASSERT_FALSE(failed_images);
    EXPECT_EQ(failed_images.error().message,
              "Failed at index 0: Image encoding requires ONNX Runtime (KEZ_USE_ONNX_RUNTIME)");
}

TEST(DatabaseEntry, AllDatesAreDistinctNonEmptyAndSorted) {
    TempDir dir;
    auto database = ready_database(small_config(dir.path()));
    // Four adds, with one duplicate and one empty date, leave two dates: the empty one is dropped
    // and the duplicate is listed once.
    for (const char* date : {"2024-03-01", "", "2024-01-15", "2024-03-01"}) {
        add_or_fail(database, vector_of(4, 1.0f), record_of(DocumentType::Journal, date));
    }
    EXPECT_EQ(database.all_dates(), (std::vector<std::string>{"2024-01-15", "2024-03-01"}));
}

TEST(DatabaseExport, WritesOneLinePerRecord) {
    TempDir dir;
    auto database = ready_database(small_config(dir / "db"));
    // An empty database still creates the output file, at zero bytes.
    ASSERT_TRUE(database.export_training_data(dir / "empty.jsonl"));
    EXPECT_TRUE(fs::exists(dir / "empty.jsonl"));
    EXPECT_EQ(fs::file_size(dir / "empty.jsonl"), 0u);

    Metadata record = record_of(DocumentType::Chart, "2024-01-01", "XAGUSD");
    record.gold_price = 2650.5f;
    add_or_fail(database, vector_of(4, 1.0f), record);
    // The keys appear in alphabetical order, fields left unset are written as empty strings, and
    // the first record has id 1.
    const std::string line =
        "{\"asset\":\"XAGUSD\",\"bias\":\"\",\"date\":\"2024-01-01\",\"gold_price\":2650.5,\"id\":1,"
        "\"source\":\"\",\"type\":\"chart\"}\n";
    // The old contents are longer than the line, so any failure to truncate would leave bytes
    // after it.
    const std::string old_contents =
        "old contents that are longer than the export line ...........................";
    write_text(dir / "out.jsonl", old_contents);
    ASSERT_TRUE(database.export_training_data(dir / "out.jsonl"));
    EXPECT_EQ(read_file(dir / "out.jsonl"), line);

    // A regular file reached through a symlink is written; the link stays.
    write_text(dir / "target.jsonl", old_contents);
    fs::create_symlink(dir / "target.jsonl", dir / "link.jsonl");
    ASSERT_TRUE(database.export_training_data(dir / "link.jsonl"));
    EXPECT_EQ(read_file(dir / "target.jsonl"), line);
    EXPECT_EQ(type_of(dir / "link.jsonl"), fs::file_type::symlink);
}

TEST(DatabaseExport, CreatesTheFileWithTheModeTheUmaskLeaves) {
    TempDir dir;
    auto database = ready_database(small_config(dir / "db"));
    for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{0}}) {
        // Each mask gets its own file name, so every export creates a new file instead of reusing
        // one.
        const fs::path output = dir / ("out" + std::to_string(mask) + ".jsonl");
        const mode_t saved = ::umask(mask);
        // umask is process-wide, so it is restored right after the one export. For example, mask
        // 027 gives mode 0640.
        auto exported = database.export_training_data(output);
        ::umask(saved);
        ASSERT_TRUE(exported) << exported.error().message;
        struct stat status {};
        ASSERT_EQ(::stat(output.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0666 & ~mask) << "umask " << mask;
    }
}

TEST(DatabaseExport, RefusesPathsItCannotOrMustNotWrite) {
    TempDir dir;
    auto database = ready_database(small_config(dir / "db"));
    add_or_fail(database, vector_of(4, 1.0f), record_of(DocumentType::Journal, "2024-01-01"));
    const std::string metadata_before = read_file(dir / "db" / "metadata.jsonl");
    fs::create_symlink(dir / "db" / "metadata.jsonl", dir / "link.jsonl");
    ASSERT_EQ(::mkfifo((dir / "queue").c_str(), 0600), 0);
    fs::create_symlink(dir / "queue", dir / "queue.link");
    fs::create_symlink(dir / "db", dir / "folder.link");
    const BoundSocket socket(dir / "socket");
    ASSERT_TRUE(socket.bound());

    // Each of these must fail as a create with IoError: a missing parent, the database's own files
    // (also through "." or a symlink, and index.hnsw before it exists), directories, a FIFO, a
    // socket and devices.
    std::vector<fs::path> refused = {
        dir / "missing" / "out.jsonl",
        dir / "db" / "metadata.jsonl",
        dir / "db" / "config.json",
        dir / "db" / "vectors.bin",
        dir / "db" / "index.hnsw",  // not written yet, still ours
        dir / "db" / "." / "metadata.jsonl",
        dir / "link.jsonl",
        dir / "db",
        dir / "folder.link",
        dir / "queue",  // no reader: opening it for writing in the usual way would wait for one
        dir / "queue.link",
        dir / "socket",
        "/dev/null",
    };
    // /dev/full is tested only where it exists.
    if (fs::exists("/dev/full")) refused.push_back("/dev/full");
    for (const fs::path& output : refused) {
        auto exported = export_promptly(database, output);
        ASSERT_FALSE(exported) << output;
        EXPECT_EQ(exported.error().code, ErrorCode::IoError) << output;
        EXPECT_EQ(exported.error().message, "Failed to create output file") << output;
    }
    // The refusals changed neither the database's files nor the type of any special file.
    EXPECT_EQ(read_file(dir / "db" / "metadata.jsonl"), metadata_before);
    EXPECT_FALSE(fs::exists(dir / "db" / "index.hnsw"));
    EXPECT_EQ(type_of(dir / "queue"), fs::file_type::fifo);
    EXPECT_EQ(type_of(dir / "socket"), fs::file_type::socket);
    EXPECT_EQ(type_of("/dev/null"), fs::file_type::character);

    // Nothing was left waiting on any of them.
    add_or_fail(database, vector_of(4, 2.0f));
    EXPECT_TRUE(database.sync());
}

TEST(DatabaseExport, ReportsAFailedWrite) {
    TempDir dir;
    auto database = ready_database(small_config(dir.path()));
    // Three records give three export lines.
    for (int i = 0; i < 3; ++i)
        add_or_fail(database, vector_of(4, 1.0f), record_of(DocumentType::Journal, "x"));
    const fs::path output = dir / "out.jsonl";
    {
        // Room for a few bytes of the first line only.
        const FileSizeLimit limit(8);
        ASSERT_TRUE(limit.active());
        auto exported = database.export_training_data(output);
        ASSERT_FALSE(exported);
        EXPECT_EQ(exported.error().code, ErrorCode::IoError);
        EXPECT_EQ(exported.error().message, "Failed to write output file");
    }
    // At most the permitted bytes reached the file.
    EXPECT_LE(fs::file_size(output), 8u);
    // With room again the same file is written whole.
    ASSERT_TRUE(database.export_training_data(output));
    const std::string lines = read_file(output);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3);
}
