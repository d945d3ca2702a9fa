/*
 * Checks the process-wide Logger: the line format from format_message, and, through Scenario
 * bodies that run_scenario executes with a temporary directory as working directory, what log
 * sends to standard error and kezmora.log. It also covers how that file rotates into numbered
 * backups and what BM25Engine logs on save and load. Each Scenario test is one half of a pair. The
 * Logger test that names it prepares the directory first and afterwards reads kezmora.log and
 * stderr.txt from it.
 */
#include "kez/logger.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kez/bm25_engine.hpp"
#include "subprocess_scenario.hpp"

namespace fs = std::filesystem;
using kez::logging::Logger;
using kez::logging::LogLevel;
using kez::test::read_file;
using kez::test::run_scenario;
using kez::test::TempDir;
using kez::test::write_file;

namespace {

// Matches the line prefix: the date, the time to milliseconds, then the thread id in brackets,
// each followed by a space.
const std::string STAMP = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[\d+\] )";

// Splits on newlines; a trailing newline adds no empty last entry, so the count equals the number
// of logged lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

// Formatting touches no file, so it can be checked in this process.
TEST(Logger, FormatsTimeThreadLevelSourceAndMessage) {
    const Logger& logger = Logger::instance();
    EXPECT_TRUE(std::regex_match(logger.format_message(LogLevel::INFO, "hello", "src/a.cpp", 341),
                                 std::regex(STAMP + R"(\[INFO\] src/a\.cpp:341 - hello)")));
    // An empty file name drops the "file:line - " part, leaving the message right after the level.
    EXPECT_TRUE(std::regex_match(logger.format_message(LogLevel::ANOMALY, "m", "", 5),
                                 std::regex(STAMP + R"(\[ANOMALY\] m)")));
    // A value outside the enum is labelled UNKNOWN but still printed.
    EXPECT_TRUE(std::regex_match(logger.format_message(static_cast<LogLevel>(7), "m", "f", 1),
                                 std::regex(STAMP + R"(\[UNKNOWN\] f:1 - m)")));
    for (const auto& [level, tag] :
         std::vector<std::pair<LogLevel, std::string>>{{LogLevel::DEBUG, "] [DEBUG] m"},
                                                       {LogLevel::WARN, "] [WARN] m"},
                                                       {LogLevel::ERROR, "] [ERROR] m"},
                                                       {LogLevel::CRITICAL, "] [CRITICAL] m"}}) {
        EXPECT_NE(logger.format_message(level, "m", "", 0).find(tag), std::string::npos);
    }
    std::ostringstream thread_id;
    thread_id << '[' << std::this_thread::get_id() << ']';
    // The bracketed id is the thread id as an ostream prints it.
    EXPECT_NE(logger.format_message(LogLevel::INFO, "m", "", 0).find(thread_id.str()), std::string::npos);
}

TEST(Scenario, LogsToStandardErrorAndTheFile) {
    KEZ_SCENARIO_ONLY();
    Logger& logger = Logger::instance();
    // A DEBUG line is not written anywhere.
    logger.log(LogLevel::DEBUG, "dropped", "x.cpp", 1);
    EXPECT_TRUE(fs::exists("kezmora.log"));  // opened by the first call, filtered or not
    // The file is appended to: the line the parent wrote before the run is still its only content.
    EXPECT_EQ(read_file("kezmora.log"), "earlier line\n");
    logger.log(LogLevel::INFO, "first", "src/hybrid/bm25_engine.cpp", 12);
    // A negative level is dropped, while level 7 below is printed as UNKNOWN.
    logger.log(static_cast<LogLevel>(-1), "negative", "", 0);
    logger.log(static_cast<LogLevel>(7), "odd level", "", 0);
    // Concurrent lines never interleave.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // 4 threads × 50 lines gives 200 WARN lines, which the parent checks one by one.
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < 50; ++i) logger.log(LogLevel::WARN, "thread " + std::to_string(t), "", 0);
        });
    }
    for (auto& thread : threads) thread.join();
}

TEST(Logger, WritesLinesToStandardErrorAndAppendsToTheFile) {
    const TempDir temp;
    const fs::path& dir = temp.path();
    write_file(dir / "kezmora.log", "earlier line\n");
    ASSERT_TRUE(run_scenario("LogsToStandardErrorAndTheFile", dir));

    const auto file = lines_of(read_file(dir / "kezmora.log"));
    // The earlier line, "first", "odd level" and the 200 thread lines.
    ASSERT_EQ(file.size(), 1u + 2u + 200u);
    EXPECT_EQ(file[0], "earlier line");
    EXPECT_TRUE(
        std::regex_match(file[1], std::regex(STAMP + R"(\[INFO\] src/hybrid/bm25_engine\.cpp:12 - first)")))
        << file[1];
    EXPECT_TRUE(std::regex_match(file[2], std::regex(STAMP + R"(\[UNKNOWN\] odd level)"))) << file[2];
    const std::regex warn(STAMP + R"(\[WARN\] thread [0-3])");
    // regex_match needs the whole line to fit, so any two interleaved lines would fail here.
    for (std::size_t i = 3; i < file.size(); ++i) EXPECT_TRUE(std::regex_match(file[i], warn)) << file[i];

    // Standard error got the same lines (after gtest's own output, if any).
    const std::string err = read_file(dir / "stderr.txt");
    EXPECT_NE(err.find(file[1] + "\n"), std::string::npos);
    // Dropped messages reach neither output.
    EXPECT_EQ(err.find("dropped"), std::string::npos);
    EXPECT_EQ(err.find("negative"), std::string::npos);
}

TEST(Scenario, LogsPastTheSizeLimit) {
    KEZ_SCENARIO_ONLY();
    Logger& logger = Logger::instance();
    // One message of max_file_size bytes pushes the file past the limit in a single call.
    logger.log(LogLevel::INFO, std::string(Logger::max_file_size, 'x'), "", 0);
    logger.log(LogLevel::INFO, "after rotation", "", 0);
}

TEST(Logger, RotatesIntoNumberedBackupsShiftingOnlyThoseThatExist) {
    const TempDir temp;
    const fs::path& dir = temp.path();
    write_file(dir / "kezmora.log", "current\n");
    write_file(dir / "kezmora.log.1", "one\n");
    write_file(dir / "kezmora.log.3", "three\n");
    // Before the run there are the log and backups 1 and 3. Afterwards 1 has become 2 and 3 has
    // become 4, and no new 3 appears because there was no 2 to move into it.
    ASSERT_TRUE(run_scenario("LogsPastTheSizeLimit", dir));
    EXPECT_EQ(read_file(dir / "kezmora.log.2"), "one\n");
    EXPECT_EQ(read_file(dir / "kezmora.log.4"), "three\n");
    EXPECT_FALSE(fs::exists(dir / "kezmora.log.3"));
    EXPECT_FALSE(fs::exists(dir / "kezmora.log.5"));
    // The line that crossed the limit ends up in the newest backup.
    const std::string newest = read_file(dir / "kezmora.log.1");
    EXPECT_EQ(newest.rfind("current\n", 0), 0u);
    // Rotation follows the write, so the oversized line ends up in the backup and not in the new
    // file.
    EXPECT_GT(newest.size(), Logger::max_file_size);
    const auto current = lines_of(read_file(dir / "kezmora.log"));
    ASSERT_EQ(current.size(), 1u);
    EXPECT_NE(current[0].find("] after rotation"), std::string::npos);
}

TEST(Logger, RotationDropsTheOldestOfFiveBackups) {
    const TempDir temp;
    const fs::path& dir = temp.path();
    write_file(dir / "kezmora.log", "");
    // Each backup holds its own number as content.
    for (int i = 1; i <= 5; ++i) write_file(dir / ("kezmora.log." + std::to_string(i)), std::to_string(i));
    ASSERT_TRUE(run_scenario("LogsPastTheSizeLimit", dir));
    for (int i = 2; i <= 5; ++i)
        EXPECT_EQ(read_file(dir / ("kezmora.log." + std::to_string(i))), std::to_string(i - 1));
    EXPECT_GT(fs::file_size(dir / "kezmora.log.1"), Logger::max_file_size);
    EXPECT_FALSE(fs::exists(dir / "kezmora.log.6"));
}

TEST(Scenario, LogsToAFullDisk) {
    KEZ_SCENARIO_ONLY();
    // Five ERROR lines into a file that refuses every write.
    for (int i = 0; i < 5; ++i) Logger::instance().log(LogLevel::ERROR, "lost line", "", 0);
}

// A write that fails says nothing about the size: no backup is pushed out.
TEST(Logger, FailedWritesNeverRotate) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const TempDir temp;
    const fs::path& dir = temp.path();
    // Writes to /dev/full fail for lack of space, so no write succeeds to grow the file.
    fs::create_symlink("/dev/full", dir / "kezmora.log");
    write_file(dir / "kezmora.log.1", "keep me");
    ASSERT_TRUE(run_scenario("LogsToAFullDisk", dir));
    EXPECT_TRUE(fs::is_symlink(dir / "kezmora.log"));
    EXPECT_EQ(read_file(dir / "kezmora.log.1"), "keep me");
    EXPECT_FALSE(fs::exists(dir / "kezmora.log.2"));
    // The lines still reach standard error.
    EXPECT_NE(read_file(dir / "stderr.txt").find("lost line"), std::string::npos);
}

TEST(Scenario, SavesAndLoadsAnEngine) {
    KEZ_SCENARIO_ONLY();
    kez::hybrid::BM25Engine engine(kez::hybrid::BM25Config{});
    ASSERT_TRUE(engine.add_document(1, "gold rally"));
    // A failed save or load writes no log line, which is why only two lines appear below.
    ASSERT_FALSE(engine.save("missing-dir/engine.bm25"));  // failures log nothing
    ASSERT_FALSE(kez::hybrid::BM25Engine::load("missing.bm25"));
    ASSERT_TRUE(engine.save("engine.bm25"));
    ASSERT_TRUE(kez::hybrid::BM25Engine::load("engine.bm25"));
}

TEST(Logger, EngineLogsOneInfoLinePerSuccessfulSaveAndLoad) {
    const TempDir temp;
    const fs::path& dir = temp.path();
    ASSERT_TRUE(run_scenario("SavesAndLoadsAnEngine", dir));
    const auto file = lines_of(read_file(dir / "kezmora.log"));
    // One line for the successful save and one for the successful load.
    ASSERT_EQ(file.size(), 2u);
    EXPECT_TRUE(std::regex_match(
        file[0],
        std::regex(STAMP + R"(\[INFO\] .*bm25_engine_file\.cpp:\d+ - Saved BM25 engine to: engine\.bm25)")))
        << file[0];
    EXPECT_TRUE(std::regex_match(
        file[1],
        std::regex(STAMP +
                   R"(\[INFO\] .*bm25_engine_file\.cpp:\d+ - Loaded BM25 engine from: engine\.bm25)")))
        << file[1];
    const std::string err = read_file(dir / "stderr.txt");
    EXPECT_NE(err.find(file[0]), std::string::npos);
    EXPECT_NE(err.find(file[1]), std::string::npos);
}
