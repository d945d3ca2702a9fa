#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kez/row_buffer.hpp"
#include "kez/types/error.hpp"
#include "kez/types/vector.hpp"

namespace kez {

// The exact index: every vector under its caller-chosen id, in insertion
// order, and searches that compare the query with all of them through the
// exhaustive search. It only grows (no removal, no capacity limit). The
// vectors sit in one contiguous buffer, so a search is one sequential read.
//
// Thread safety: none inside. Searches and look-ups may run together; `add`
// must not overlap any other call.
class FlatIndex {
public:
    FlatIndex(std::uint32_t dimension, DistanceMetric metric);
    FlatIndex(FlatIndex&&) noexcept = default;
    FlatIndex& operator=(FlatIndex&&) noexcept = default;
    FlatIndex(const FlatIndex&) = delete;
    FlatIndex& operator=(const FlatIndex&) = delete;
    ~FlatIndex() = default;

    // Errors: DimensionMismatch "Dimension mismatch", DuplicateId "ID already
    // exists"; a failed add changes nothing.
    Result<void> add(std::uint64_t id, VectorView vector);

    // The min(k, size()) nearest ids with their distances, nearest first
    // (equal distances in insertion order). A query of the wrong length gives
    // an empty list.
    std::vector<SearchResult> search(VectorView query, std::uint64_t k) const;

    bool contains(std::uint64_t id) const { return id_to_index_.contains(id); }
    std::optional<Vector> get_vector(std::uint64_t id) const;

    std::uint32_t dimension() const noexcept { return dimension_; }
    DistanceMetric metric() const noexcept { return metric_; }
    std::uint64_t size() const noexcept { return ids_.size(); }

    // Writes the "TALF" file atomically: IoError on any failure, and then any
    // previous file at `path` is left as it was. Here and in `load`, a path
    // holding a NUL byte is refused with InvalidArgument "Path contains a NUL
    // byte" before any file is touched.
    Result<void> save(std::string_view path) const;
    // Reads a "TALF" file, which is never trusted: every count is checked
    // against the bytes that remain before anything is reserved, and a
    // malformed file fails with InvalidFormat, leaving no partial index.
    static Result<FlatIndex> load(std::string_view path);

private:
    VectorView row(std::size_t position) const noexcept {
        return VectorView{rows_.data() + position * dimension_, dimension_};
    }
    // Appends a record whose `dimension_` floats are copied from `values`.
    void append(std::uint64_t id, const void* values);

    std::uint32_t dimension_ = 0;
    DistanceMetric metric_ = DistanceMetric::Cosine;
    std::vector<std::uint64_t> ids_;                                // by position
    RowBuffer rows_;                                                // position p at p * dimension_
    std::unordered_map<std::uint64_t, std::uint64_t> id_to_index_;  // id -> position
};

}  // namespace kez
