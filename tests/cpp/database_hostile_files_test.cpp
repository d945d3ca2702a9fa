/*
 * Tests how opening a database copes with files on disk that it did not write: a FIFO or a link to
 * /dev/zero in place of one of its files, leftover temporaries of an interrupted writer (also
 * beside the targets of symlinked files), disk use for a large dimension, and a creation that runs
 * out of file size. Each test builds a database under a TempDir, changes its files, then opens it
 * again through open_database. It then checks the error code and message prefix, or what is left
 * on disk. Cases that could hang or change process limits run in an EXPECT_EXIT child.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "database_fixture.hpp"
#include "kez/vector_database.hpp"

namespace fs = std::filesystem;
using namespace kez;
using namespace kez::testing;

namespace {

// A database with every one of its files on disk.
void make_full_database(const fs::path& root) {
    VectorDatabase database = ready_database(small_config(root));
    add_or_fail(database, vector_of(4, 1.0f), record_of(DocumentType::Journal, "2024-01-02"));
    ASSERT_TRUE(database.sync());
}

// Pairs a file of the database directory with the prefix that the opening's error message must
// start with when that file is replaced.
struct SpecialFileCase {
    const char* file;
    const char* error;
};

}  // namespace

TEST(DatabaseSpecialFiles, FifoOrDeviceInPlaceOfAFileFailsWithThatFilesOpenError) {
    const SpecialFileCase cases[] = {
        {"config.json", "Failed to read config file"},
        {"index.hnsw", "Failed to open file for reading"},
        {"metadata.jsonl", "Failed to open metadata file"},
        {"vectors.bin", "Failed to open file: "},
    };
    for (const SpecialFileCase& each : cases) {
        // Each file is tried twice, in a fresh TempDir each time, so that one pass's special file
        // never shows up in the next.
        for (const bool fifo : {true, false}) {
            SCOPED_TRACE(std::string(each.file) + (fifo ? " as a FIFO" : " linked to /dev/zero"));
            TempDir dir;
            const fs::path root = dir / "db";
            make_full_database(root);
            const fs::path path = root / each.file;
            // mkfifo and create_symlink both fail on an existing path, so the real file goes
            // first.
            fs::remove(path);
            if (fifo) {
                ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
            } else {
                fs::create_symlink("/dev/zero", path);
            }
            // In a child with an alarm: before, the FIFO blocked the open
            // forever and /dev/zero grew one line without end.
            EXPECT_EXIT(
                {
                    ::alarm(10);
                    auto opened = open_database(root);
                    const bool refused = !opened && opened.error().message.starts_with(each.error) &&
                                         opened.error().code == ErrorCode::IoError;
                    std::_Exit(refused ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "");
            // The special file is still what it was.
            EXPECT_EQ(fifo ? fs::is_fifo(path) : fs::is_symlink(path), true);
        }
    }
}

namespace {

// Plants `stale` and `kept` files in `where`, opens the database at `root` and
// checks that the opening removed the stale ones only.
void expect_an_opening_removes_only(const fs::path& root, const fs::path& where,
                                    const std::vector<std::string>& stale,
                                    const std::vector<std::string>& kept) {
    // Stale files get 4096 bytes and kept ones the text "mine", so the later read_file check
    // proves that kept files were neither removed nor rewritten.
    for (const std::string& name : stale) write_text(where / name, std::string(4096, 'x'));
    for (const std::string& name : kept) write_text(where / name, "mine");
    {
        auto opened = open_database(root);
        ASSERT_TRUE(opened) << opened.error().message;
        // The one vector that make_full_database added must survive the clean-up.
        EXPECT_EQ(opened->size(), 1u);
    }
    for (const std::string& name : stale) EXPECT_FALSE(fs::exists(where / name)) << name;
    for (const std::string& name : kept) EXPECT_EQ(read_file(where / name), "mine") << name;
}

}  // namespace

TEST(DatabaseInit, RemovesTheTemporaryFilesOfAnInterruptedWriterAndNothingElse) {
    TempDir dir;
    const fs::path root = dir / "db";
    make_full_database(root);
    // The removed names are a database file name followed by ".tmp." and six characters.
    // "index.hnsw.tmp.keep" has four characters after ".tmp.", and ".bak." is another form, so the
    // test expects both to stay.
    expect_an_opening_removes_only(root, root,
                                   {"index.hnsw.tmp.a1B2c3", "metadata.jsonl.tmp.XyZ789",
                                    "config.json.tmp.000000", "vectors.bin.tmp.QQQQQQ"},
                                   {"notes.txt", "index.hnsw.tmp.keep", "index.hnsw.bak.a1B2c3"});
}

// A file that is a symlink is written through a temporary beside the file it
// resolves to: an interrupted writer's temporaries go there too, and only they.
TEST(DatabaseInit, RemovesTheTemporaryFilesBesideTheFileASymlinkResolvesTo) {
    TempDir dir;
    const fs::path root = dir / "db";
    const fs::path elsewhere = dir / "elsewhere";
    make_full_database(root);
    fs::create_directory(elsewhere);
    for (const auto& [name, target] :
         {std::pair{"index.hnsw", "graph"}, {"metadata.jsonl", "records.jsonl"}}) {
        fs::rename(root / name, elsewhere / target);
        fs::create_symlink(elsewhere / target, root / name);
    }
    // Temporaries named after the link in root are expected to stay. Only those named after the
    // targets in elsewhere are expected to go.
    expect_an_opening_removes_only(
        root, elsewhere, {"graph.tmp.a1B2c3", "records.jsonl.tmp.XyZ789"},
        {"notes.txt", "graph.tmp.keep", "index.hnsw.tmp.a1B2c3", "metadata.jsonl.tmp.XyZ789"});
    EXPECT_TRUE(fs::is_symlink(root / "index.hnsw") && fs::is_symlink(root / "metadata.jsonl"));
}

TEST(DatabaseDiskUse, NewDatabaseOfALargeDimensionTakesBlocksOnlyForWhatItHolds) {
    TempDir dir;
    const fs::path root = dir / "db";
    const fs::path vectors = root / "vectors.bin";
    // 10,000 × 65,536 × 4 bytes = 2,621,440,000 bytes, about 2.44 GiB, plus 64 more bytes.
    constexpr std::uint32_t dimension = 65'536;  // 10,000 initial slots make a 2.4 GiB file
    {
        VectorDatabase database = ready_database(small_config(root, dimension));
        EXPECT_EQ(fs::file_size(vectors), 64u + 10'000ull * dimension * 4u);
        add_or_fail(database, vector_of(dimension, 1.0f));
        ASSERT_TRUE(database.sync());
    }
    struct stat status {};
    ASSERT_EQ(::stat(vectors.c_str(), &status), 0);
    // st_blocks counts 512-byte units, so the check is that fewer than 8 MiB are allocated. One
    // vector is 65,536 × 4 = 256 KiB, so the rest of the 2.4 GiB length must be holes.
    EXPECT_LT(static_cast<std::uint64_t>(status.st_blocks) * 512, 8u << 20);
    auto reopened = open_database(root);
    ASSERT_TRUE(reopened) << reopened.error().message;
    EXPECT_EQ(reopened->get_vector(1)->data, vector_of(dimension, 1.0f).data);
}

TEST(DatabaseInit, CreationThatFailsForWantOfSpaceLeavesNothingThatBlocksTheNextOne) {
    TempDir dir;
    const fs::path root = dir / "db";
    // SIGXFSZ is ignored so that growing past the 1 MiB limit makes the call fail instead of
    // killing the child. 10,000 slots of 256 × 4 bytes need about 10 MB. The limit is restored
    // before the retry, which must succeed in the same directory.
    EXPECT_EXIT(
        {
            // The vectors file of 10,000 slots of 1 KiB cannot reach its length.
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit{};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            const rlim_t unlimited = limit.rlim_cur;
            limit.rlim_cur = 1 << 20;
            ::setrlimit(RLIMIT_FSIZE, &limit);
            VectorDatabase failed(small_config(root, 256));
            auto refused = failed.init();
            const bool reported = !refused && refused.error().message == "Failed to set file size";

            limit.rlim_cur = unlimited;
            ::setrlimit(RLIMIT_FSIZE, &limit);
            VectorDatabase retried(small_config(root, 256));
            std::_Exit(reported && retried.init() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The parent opens what the child's retry created, proving the retry left a usable database of
    // dimension 256.
    auto opened = open_database(root);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->config().dimension, 256u);
}
