/*
 * Checks the exact text of three helpers that turn database values into strings: the config file,
 * the asset name taken from a chart path, and one JSON line of training data per record. Expected
 * strings are compared byte for byte. That fixes key order, number formatting, escaping and the
 * trailing newline.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "database/config_file.hpp"
#include "database/entry_records.hpp"
#include "database/training_line.hpp"

using namespace kez;

TEST(DatabaseRecords, ConfigFileTextIsExact) {
    // Keys come out in alphabetical order, and the metric comes out as its number, here 0 for
    // Cosine.
    EXPECT_EQ(config_file_text(512, DistanceMetric::Cosine, 16),
              "{\n  \"dimension\": 512,\n  \"hnsw_m\": 16,\n  \"metric\": 0,\n  \"version\": 1\n}");
    // The largest unsigned values print in full, and a metric number outside the enum passes
    // through as 200.
    EXPECT_EQ(config_file_text(4294967295u, static_cast<DistanceMetric>(200), 18446744073709551615ull),
              "{\n  \"dimension\": 4294967295,\n  \"hnsw_m\": 18446744073709551615,\n  \"metric\": 200,\n"
              "  \"version\": 1\n}");
}

TEST(DatabaseRecords, ConvenienceRecords) {
    const struct {
        const char* path;
        const char* asset;
    } cases[] = {
        {"charts/XAUUSD.daily.png", "XAUUSD.daily"},
        {"report.png", "report"},
        {"README", ""},
        {".hidden", ""},
        {".x.png", ".x"},
        {"", ""},
        {"charts/", ""},
        {"/", ""},
    };
    // The asset is the file name without its directories and its last extension. A name with no
    // extension, or with only a leading dot, yields an empty asset.
    for (const auto& item : cases) EXPECT_EQ(chart_asset(item.path), item.asset) << item.path;

    const Metadata image = image_record("charts/XAUUSD.png");
    EXPECT_EQ(image.type, DocumentType::Chart);
    EXPECT_EQ(image.source_file, "charts/XAUUSD.png");
    EXPECT_EQ(image.asset, "XAUUSD");
    // image_record leaves id at 0 and fills both timestamps, with created_at not later than
    // updated_at.
    EXPECT_EQ(image.id, 0u);
    EXPECT_GT(image.created_at, 1'600'000'000'000);
    EXPECT_LE(image.created_at, image.updated_at);

    const Metadata text = text_record(DocumentType::WeeklyRundown, "2024-02-02");
    EXPECT_EQ(text.type, DocumentType::WeeklyRundown);
    EXPECT_EQ(text.date, "2024-02-02");
    EXPECT_TRUE(text.source_file.empty());
    EXPECT_FALSE(text.gold_price);
    EXPECT_LE(text.created_at, text.updated_at);
}

TEST(DatabaseRecords, TrainingLineBytes) {
    Metadata record = Metadata{};
    record.type = DocumentType::YearlyReport;
    record.date = "2024-12-31";
    record.asset = "XAUUSD";
    record.bias = "BULLISH";
    record.id = 7;
    record.source_file =
        "reports/Y\xc3\xa9"
        "ar \"1\".md";
    record.gold_price = 0.1f;
    record.content_hash = "ff";
    record.created_at = 5;
    record.transient_text = "never";
    // The float 0.1f is printed through its double value and quotes in the source are escaped. The
    // type is written by name, and content_hash, created_at and transient_text do not appear.
    EXPECT_EQ(training_line(record),
              "{\"asset\":\"XAUUSD\",\"bias\":\"BULLISH\",\"date\":\"2024-12-31\",\"gold_price\":0."
              "10000000149011612,"
              "\"id\":7,\"source\":\"reports/Y\xc3\xa9"
              "ar \\\"1\\\".md\",\"type\":\"yearly_report\"}\n");

    Metadata figures;
    figures.id = 1;
    figures.silver_price = 31.25f;
    figures.gsr = std::numeric_limits<float>::quiet_NaN();
    figures.dxy = 2650.0f;
    figures.vix = std::numeric_limits<float>::infinity();
    figures.yield_10y = 4.5f;
    figures.type = static_cast<DocumentType>(200);
    // Unset prices are left out, NaN and infinity become null, a type value outside the enum
    // becomes unknown, and whole numbers keep a .0.
    EXPECT_EQ(training_line(figures),
              "{\"asset\":\"\",\"bias\":\"\",\"date\":\"\",\"dxy\":2650.0,\"gsr\":null,\"id\":1,\"silver_"
              "price\":31.25,"
              "\"source\":\"\",\"type\":\"unknown\",\"vix\":null,\"yield_10y\":4.5}\n");

    Metadata invalid;
    invalid.asset = "\xff";
    // training_line must throw for this asset byte rather than write it.
    EXPECT_ANY_THROW((void)training_line(invalid));
}
