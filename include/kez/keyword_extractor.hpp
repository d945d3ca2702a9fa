#pragma once

// TF-IDF keywords: each lower-cased word that is not a stop word is counted,
// weighted by its rarity in a training corpus and boosted by how early it
// first appears; the best ones come back with their scores, counts and
// positions. The learned document frequencies persist in a small text file
// tagged "KEYWORD_EXTRACTOR_V1".

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kez/types/error.hpp"

namespace kez::hybrid {

struct KeywordConfig {
    std::uint64_t max_keywords = 10;  // most keywords returned
    float min_score = 0.1f;           // lowest score kept
    bool use_tfidf = true;            // weight by rarity once trained
    bool use_position_weight = true;  // boost words that appear early
};

struct Keyword {
    std::string term;  // lower-cased
    float score = 0.0f;
    std::uint32_t frequency = 0;           // occurrences in the text
    std::vector<std::uint64_t> positions;  // 0-based token indices, ascending
};

// Move-only handle; a moved-from extractor may only be destroyed.
//
// Thread safety: none inside. `extract` and `save` only read and may run
// together; `train` must not overlap any other call.
class KeywordExtractor {
public:
    explicit KeywordExtractor(const KeywordConfig& config = {});
    KeywordExtractor(KeywordExtractor&&) noexcept;
    KeywordExtractor& operator=(KeywordExtractor&&) noexcept;
    KeywordExtractor(const KeywordExtractor&) = delete;
    KeywordExtractor& operator=(const KeywordExtractor&) = delete;
    ~KeywordExtractor();

    // Learns document frequencies from `documents`, replacing what was
    // learned before. Never fails.
    Result<void> train(const std::vector<std::string>& documents);

    // The best keywords of `text`, highest score first (equal scores: the
    // earlier word first). Never fails.
    Result<std::vector<Keyword>> extract(const std::string& text) const;

    // Writes the settings and document frequencies atomically: IoError on any
    // failure, and then a previous file at `path` is left as it was. Here and
    // in `load`, a path holding a NUL byte is refused with InvalidArgument
    // "Path contains a NUL byte" before any file is touched.
    Result<void> save(const std::string& path) const;

    // Reads a file written by `save`. IoError when it cannot be opened,
    // InvalidInput when it does not begin with the tag line. A setting that
    // is not a number lets the standard library's parsing exception
    // (std::invalid_argument or std::out_of_range) out; damaged frequency
    // lines are skipped.
    static Result<KeywordExtractor> load(const std::string& path);

    struct Impl;

private:
    explicit KeywordExtractor(std::unique_ptr<Impl> impl) noexcept;

    std::unique_ptr<Impl> impl_;
};

}  // namespace kez::hybrid
