/*
 * Shared tools for graph index tests: seeded point sets, clustered with repeats or uniform, a
 * helper that exposes a float's bit pattern, and a reader that walks a saved index file in the
 * layout the reference model writes. saved writes an index to a temporary directory and parses it,
 * so tests can compare levels, entry point and neighbour lists directly.
 */
#pragma once

// Helpers shared by the graph index tests.

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kez/hnsw_index.hpp"
#include "test_support.hpp"

namespace hnsw_test {

using kez::test::read_file;
using kez::test::TempDir;

// Truncates so an existing file is replaced.
inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Points around a few centres, with some exact duplicates (ties) mixed in.
inline std::vector<std::vector<float>> clustered(std::size_t count, std::uint32_t dim, std::uint64_t seed,
                                                 std::size_t clusters = 5) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.15f);
    std::uniform_real_distribution<float> spread(-1.0f, 1.0f);
    std::vector<std::vector<float>> centres(clusters, std::vector<float>(dim));
    for (auto& c : centres)
        for (auto& x : c) x = spread(rng);
    std::vector<std::vector<float>> points;
    for (std::size_t i = 0; i < count; ++i) {
        // After the first four points, about one draw in 13 copies an earlier point; the i > 3
        // test keeps points non-empty for the modulo.
        if (i > 3 && rng() % 13 == 0) {
            points.push_back(points[rng() % points.size()]);
            continue;
        }
        // A random centre plus Gaussian noise with deviation 0.15 on each coordinate.
        std::vector<float> p = centres[rng() % clusters];
        for (auto& x : p) x += noise(rng);
        points.push_back(std::move(p));
    }
    return points;
}

// Points spread evenly, so the graph over them is well connected.
inline std::vector<std::vector<float>> uniform(std::size_t count, std::uint32_t dim, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
    std::vector<std::vector<float>> points(count, std::vector<float>(dim));
    for (auto& p : points)
        for (auto& x : p) x = coordinate(rng);
    return points;
}

inline kez::VectorView view(const std::vector<float>& v) {
    return kez::VectorView{v.data(), static_cast<std::uint32_t>(v.size())};
}

// The raw bits let tests tell -0.0 from 0.0 and compare floats exactly.
inline std::uint32_t bits(float f) {
    std::uint32_t b = 0;
    std::memcpy(&b, &f, 4);
    return b;
}

// The parts of an index file the tests look at.
struct ParsedFile {
    std::uint32_t version = 0;
    std::uint64_t m = 0;
    std::uint64_t element_count = 0;
    std::int32_t max_level = 0;
    std::uint64_t entry_point = 0;
    struct Record {
        std::uint64_t id = 0;
        std::int32_t level = 0;
        std::vector<float> vector;
        std::vector<std::vector<std::uint64_t>> lists;
    };
    std::vector<Record> records;
};

// Expects a complete file: each take copies sizeof(value) bytes at the cursor and advances it.
inline ParsedFile parse_file(const std::string& bytes, std::uint32_t dim) {
    ParsedFile file;
    std::size_t at = 0;
    const auto take = [&](auto& value) {
        std::memcpy(&value, bytes.data() + at, sizeof(value));
        at += sizeof(value);
    };
    std::uint32_t magic = 0, dimension = 0;
    std::uint8_t metric = 0;
    std::uint64_t skip = 0, node_count = 0;
    take(magic);
    take(file.version);
    take(dimension);
    take(file.m);
    take(metric);
    // Reads four 8-byte fields and discards them; in the reference layout these are max_elements,
    // ef_construction, ef_search and seed.
    for (int i = 0; i < 4; ++i) take(skip);
    take(file.element_count);
    take(file.max_level);
    take(file.entry_point);
    // The second count, the number of records that follow.
    take(node_count);
    for (std::uint64_t r = 0; r < node_count; ++r) {
        ParsedFile::Record record;
        take(record.id);
        take(record.level);
        // The vector length comes from the caller's dim, not the dimension read from the header.
        record.vector.resize(dim);
        for (auto& x : record.vector) take(x);
        // A record at level L carries L + 1 lists, layer 0 first.
        for (std::int32_t layer = 0; layer <= record.level; ++layer) {
            std::uint32_t n = 0;
            take(n);
            std::vector<std::uint64_t> list(n);
            for (auto& id : list) take(id);
            record.lists.push_back(std::move(list));
        }
        file.records.push_back(std::move(record));
    }
    return file;
}

inline ParsedFile saved(const kez::HnswIndex& index, const TempDir& dir) {
    const auto path = dir / "snapshot.hnsw";
    // A failed save yields an empty ParsedFile, with no records.
    if (!index.save(path.string())) return {};
    return parse_file(read_file(path), index.dimension());
}

}  // namespace hnsw_test
