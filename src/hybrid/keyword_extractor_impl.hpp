/*
 * Holds the keyword extractor's state: train fills document_frequency, term_counts and
 * total_documents and sets trained, and extract reads them with config; the saved file keeps all
 * but term_counts.
 */
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "kez/keyword_extractor.hpp"

namespace kez::hybrid {

struct KeywordExtractor::Impl {
    KeywordConfig config;
    std::unordered_map<std::string, std::uint32_t> document_frequency;  // training documents holding a term
    std::unordered_map<std::string, std::uint32_t> term_counts;         // training occurrences; not saved
    std::uint64_t total_documents = 0;
    bool trained = false;

    void train(const std::vector<std::string>& documents);
    std::vector<Keyword> extract(const std::string& text) const;
};

}  // namespace kez::hybrid
