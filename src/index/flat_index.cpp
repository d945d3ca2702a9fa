#include "kez/flat_index.hpp"

#include <algorithm>

#include "core/exhaustive_search.hpp"

namespace kez {

FlatIndex::FlatIndex(std::uint32_t dimension, DistanceMetric metric)
    : dimension_(dimension), metric_(metric) {}

Result<void> FlatIndex::add(std::uint64_t id, VectorView vector) {
    if (vector.size != dimension_) return Error::dimension_mismatch("Dimension mismatch");
    if (id_to_index_.contains(id)) return Error::duplicate_id("ID already exists");
    append(id, vector.data);
    return {};
}

// A later call for the same id (only a loaded file can make one) takes the
// map over; the earlier position stays searchable under its id. Running out
// of memory half way leaves the index as it was.
void FlatIndex::append(std::uint64_t id, const void* values) {
    const std::size_t position = ids_.size();
    ids_.push_back(id);
    try {
        rows_.append(values, dimension_);
        id_to_index_.insert_or_assign(id, position);
    } catch (...) {
        rows_.truncate(position * dimension_);
        ids_.pop_back();
        throw;
    }
}

std::vector<SearchResult> FlatIndex::search(VectorView query, std::uint64_t k) const {
    if (query.size != dimension_) return {};
    auto hits = detail::exhaustive_knn(query, ids_.size(), k, metric_,
                                       [this](std::size_t position) { return row(position); });
    for (SearchResult& hit : hits) hit.id = ids_[static_cast<std::size_t>(hit.id)];
    return hits;
}

std::optional<Vector> FlatIndex::get_vector(std::uint64_t id) const {
    const auto found = id_to_index_.find(id);
    if (found == id_to_index_.end()) return std::nullopt;
    const VectorView stored = row(static_cast<std::size_t>(found->second));
    Vector copy(dimension_);
    std::copy_n(stored.data, dimension_, copy.data.begin());
    return copy;
}

}  // namespace kez
