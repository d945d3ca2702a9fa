#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kez/vector_database.hpp"

namespace kez::testing {

// A fresh directory per test, removed with everything in it afterwards.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kez_db_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A small configuration for tests: a few floats per vector and the exact
// search that a graph of a handful of nodes gives.
inline DatabaseConfig small_config(const std::filesystem::path& dir, std::uint32_t dimension = 4,
                                   DistanceMetric metric = DistanceMetric::L2) {
    DatabaseConfig config;
    config.path = dir;
    config.dimension = dimension;
    config.metric = metric;
    return config;
}

inline VectorDatabase ready_database(const DatabaseConfig& config) {
    VectorDatabase database(config);
    auto ready = database.init();
    EXPECT_TRUE(ready) << (ready ? "" : ready.error().message);
    return database;
}

// A vector whose every element is `value`, except the first, which is `first`.
inline Vector vector_of(std::uint32_t dimension, float first, float value = 0.0f) {
    Vector vector(dimension);
    for (float& element : vector.data) element = value;
    vector.data[0] = first;
    return vector;
}

inline Metadata record_of(DocumentType type, std::string date, std::string asset = "",
                          std::string bias = "") {
    Metadata record;
    record.type = type;
    record.date = std::move(date);
    record.asset = std::move(asset);
    record.bias = std::move(bias);
    return record;
}

inline std::uint64_t add_or_fail(VectorDatabase& database, const Vector& vector,
                                 const Metadata& record = {}) {
    auto id = database.add_vector(vector.view(), record);
    EXPECT_TRUE(id) << (id ? "" : id.error().message);
    return id ? *id : 0;
}

}  // namespace kez::testing
