#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kez/vector_database.hpp"
#include "test_support.hpp"

namespace kez::testing {

using test::lines_holding;
using test::read_file;
using test::TempDir;

// Every regular file of a directory (not below it) and its bytes, to show
// that something wrote nothing there.
inline std::map<std::string, std::string> directory_snapshot(const std::filesystem::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
        if (entry.is_regular_file()) files[entry.path().filename().string()] = read_file(entry.path());
    }
    return files;
}

// Runs `child` in a forked process and returns its exit status.
template <class Child>
int in_child(Child child) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(child());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Exit status 0 when this process can take an exclusive flock on `dir`, 1
// when it is refused, 2 when the directory cannot be opened.
inline int try_flock(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return 2;
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1;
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
