#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kez::hybrid {

// Settings of a BM25 engine. No field is range-checked: values are used as
// given.
struct BM25Config {
    float k1 = 1.2f;                        // term-frequency saturation
    float b = 0.75f;                        // document-length normalisation
    std::uint64_t min_term_length = 2;      // shortest analysed term kept, in bytes
    bool use_stemming = true;
    bool case_sensitive = false;
};

// One lexical hit.
struct BM25Result {
    std::uint64_t id = 0;
    float score = 0.0f;
    // The analysed query terms that hit this document, one entry per
    // occurrence in the query, in query order.
    std::vector<std::string> matched_terms;
};

}  // namespace kez::hybrid
