#pragma once

// The exhaustive k-nearest-neighbour scan shared by brute_force_knn and the
// flat index: distances in cache-sized chunks through the grouped kernel,
// then a bounded selection of the k best, so nothing of size n is allocated.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/distance_order.hpp"
#include "core/exhaustive_kernels.hpp"
#include "kez/distance.hpp"
#include "kez/types/vector.hpp"

namespace kez::detail {

// Rows handed to the kernel at a time: their views and distances stay in the
// first-level cache.
inline constexpr std::size_t SCAN_CHUNK = 512;

// Nearest first: numbers ascending, NaN after every number, equal distances
// by position. A total order, so hostile NaN input cannot break the sort.
inline bool ranks_before(const SearchResult& x, const SearchResult& y) noexcept {
    if (distance_before(x.distance, y.distance)) return true;
    if (distance_before(y.distance, x.distance)) return false;
    return x.id < y.id;
}

// Keeps the `limit` best of the hits offered to it.
class TopK {
public:
    explicit TopK(std::size_t limit) : limit_(limit) { heap_.reserve(limit); }

    // Hits must be offered in ascending id order: a later hit at the same
    // distance as the current worst one then never displaces it.
    void offer(std::uint64_t id, float distance) {
        const SearchResult hit{id, distance};
        if (heap_.size() < limit_) {
            heap_.push_back(hit);
            std::push_heap(heap_.begin(), heap_.end(), ranks_before);
        } else if (ranks_before(hit, heap_.front())) {
            std::pop_heap(heap_.begin(), heap_.end(), ranks_before);
            heap_.back() = hit;
            std::push_heap(heap_.begin(), heap_.end(), ranks_before);
        }
    }

    std::vector<SearchResult> take_sorted() && {
        std::sort_heap(heap_.begin(), heap_.end(), ranks_before);
        return std::move(heap_);
    }

private:
    std::size_t limit_;
    std::vector<SearchResult> heap_;
};

// Calls `sink(first, distances, n)` for consecutive chunks of rows, where
// `row_at(i)` is the view of row i; distances are those of compute_distance.
template <class RowAt, class Sink>
void scan_distances(VectorView query, std::size_t count, DistanceMetric metric, RowAt&& row_at, Sink&& sink) {
    const float query_norm = l2_norm(query);
    VectorView rows[SCAN_CHUNK];
    float distances[SCAN_CHUNK];
    for (std::size_t first = 0; first < count; first += SCAN_CHUNK) {
        const std::size_t n = std::min(SCAN_CHUNK, count - first);
        for (std::size_t j = 0; j < n; ++j) rows[j] = row_at(first + j);
        distances_to_rows(query, query_norm, rows, n, metric, distances);
        sink(first, static_cast<const float*>(distances), n);
    }
}

// The min(k, count) nearest rows, nearest first, with their positions as ids.
template <class RowAt>
std::vector<SearchResult> exhaustive_knn(VectorView query, std::size_t count, std::uint64_t k,
                                         DistanceMetric metric, RowAt&& row_at) {
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(k, count));
    if (keep == 0) return {};
    TopK best(keep);
    scan_distances(query, count, metric, row_at,
                   [&](std::size_t first, const float* distances, std::size_t n) {
                       for (std::size_t j = 0; j < n; ++j) best.offer(first + j, distances[j]);
                   });
    return std::move(best).take_sorted();
}

}  // namespace kez::detail
