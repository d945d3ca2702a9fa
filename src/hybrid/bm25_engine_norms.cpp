// The BM25 engine's per-slot cache of length norms, and the choice of each
// search between that cache and norms worked out posting by posting.

#include "hybrid/bm25_engine_impl.hpp"

namespace kez::hybrid {

LengthNorms BM25Engine::Impl::length_norms(std::uint64_t postings) const {
    LengthNorms result;
    result.length_times_b = length_times_b.data();
    result.one_minus_b = 1.0 - static_cast<double>(config.b);
    result.avg_doc_length = avg_doc_length;
    if (norms_version.load(std::memory_order_acquire) == version) {
        result.cached = norms.data();
        return result;
    }
    // A rebuild costs one division per slot. A posting scored without the
    // cache costs a division more than with it, and up to about two slots'
    // rebuild where a long list keeps the divider busy. So the cache is
    // rebuilt once the searches since the change, this one included, have
    // scored half as many postings without it as there are slots: a search
    // right after a change never pays for much more than its own postings,
    // and a run of searches at most about twice the divisions a rebuild
    // would have cost it.
    const std::uint64_t slot_count = length_times_b.size();
    const std::uint64_t spent =
        postings_without_norms.fetch_add(postings, std::memory_order_relaxed) + postings;
    if (2 * spent < slot_count) return result;
    // A search that finds another one rebuilding goes on without the cache.
    const std::unique_lock<std::mutex> lock(norms_mutex, std::try_to_lock);
    if (!lock) return result;
    if (norms_version.load(std::memory_order_relaxed) != version) {
        norms.resize(slot_count);
        for (std::size_t slot = 0; slot < slot_count; ++slot) {
            norms[slot] = length_norm(result.one_minus_b, length_times_b[slot], avg_doc_length);
        }
        norms_version.store(version, std::memory_order_release);
    }
    result.cached = norms.data();
    return result;
}

}  // namespace kez::hybrid
