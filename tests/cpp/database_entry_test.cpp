#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "database_fixture.hpp"
#include "kez/vector_database.hpp"

namespace fs = std::filesystem;
using namespace kez;
using namespace kez::testing;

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
    EXPECT_EQ(idle.add_text("x", Metadata{}, options).error().code, ErrorCode::NotImplemented);
}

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
    for (const char* date : {"2024-03-01", "", "2024-01-15", "2024-03-01"}) {
        add_or_fail(database, vector_of(4, 1.0f), record_of(DocumentType::Journal, date));
    }
    EXPECT_EQ(database.all_dates(), (std::vector<std::string>{"2024-01-15", "2024-03-01"}));
}

TEST(DatabaseExport, WritesOneLinePerRecord) {
    TempDir dir;
    auto database = ready_database(small_config(dir / "db"));
    ASSERT_TRUE(database.export_training_data(dir / "empty.jsonl"));
    EXPECT_TRUE(fs::exists(dir / "empty.jsonl"));
    EXPECT_EQ(fs::file_size(dir / "empty.jsonl"), 0u);

    Metadata record = record_of(DocumentType::Chart, "2024-01-01", "XAGUSD");
    record.gold_price = 2650.5f;
    add_or_fail(database, vector_of(4, 1.0f), record);
    write_text(dir / "out.jsonl",
               "old contents that are longer than the export line ...........................");
    ASSERT_TRUE(database.export_training_data(dir / "out.jsonl"));
    EXPECT_EQ(read_file(dir / "out.jsonl"),
              "{\"asset\":\"XAGUSD\",\"bias\":\"\",\"date\":\"2024-01-01\",\"gold_price\":2650.5,\"id\":1,"
              "\"source\":\"\",\"type\":\"chart\"}\n");
}

TEST(DatabaseExport, RefusesPathsItCannotOrMustNotWrite) {
    TempDir dir;
    auto database = ready_database(small_config(dir / "db"));
    add_or_fail(database, vector_of(4, 1.0f), record_of(DocumentType::Journal, "2024-01-01"));
    const std::string metadata_before = read_file(dir / "db" / "metadata.jsonl");
    fs::create_symlink(dir / "db" / "metadata.jsonl", dir / "link.jsonl");

    const fs::path refused[] = {
        dir / "missing" / "out.jsonl",
        dir / "db" / "metadata.jsonl",
        dir / "db" / "config.json",
        dir / "db" / "vectors.bin",
        dir / "db" / "index.hnsw",  // not written yet, still ours
        dir / "db" / "." / "metadata.jsonl",
        dir / "link.jsonl",
        dir / "db",
    };
    for (const fs::path& output : refused) {
        auto exported = database.export_training_data(output);
        ASSERT_FALSE(exported) << output;
        EXPECT_EQ(exported.error().code, ErrorCode::IoError) << output;
        EXPECT_EQ(exported.error().message, "Failed to create output file") << output;
    }
    EXPECT_EQ(read_file(dir / "db" / "metadata.jsonl"), metadata_before);
    EXPECT_FALSE(fs::exists(dir / "db" / "index.hnsw"));
}

TEST(DatabaseExport, ReportsAFailedWrite) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    auto database = ready_database(small_config(dir.path()));
    for (int i = 0; i < 3; ++i)
        add_or_fail(database, vector_of(4, 1.0f), record_of(DocumentType::Journal, "x"));
    auto exported = database.export_training_data("/dev/full");
    ASSERT_FALSE(exported);
    EXPECT_EQ(exported.error().code, ErrorCode::IoError);
}
