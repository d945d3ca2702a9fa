#pragma once

// An in-memory inverted index over short texts with Okapi BM25 ranking.
// Document ids are the caller's; documents and queries go through the same
// analysis (kez/text_analysis.hpp) under the engine's configuration.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kez/types/bm25.hpp"
#include "kez/types/error.hpp"

namespace kez::hybrid {

class BM25Engine {
public:
    explicit BM25Engine(const BM25Config& config);
    ~BM25Engine();

    // A moved-from engine is an empty engine with the same configuration.
    BM25Engine(BM25Engine&& other);
    BM25Engine& operator=(BM25Engine&& other);
    BM25Engine(const BM25Engine&) = delete;
    BM25Engine& operator=(const BM25Engine&) = delete;

    // InvalidInput "Document already exists" or "No valid terms in document";
    // the engine is unchanged on failure.
    Result<void> add_document(std::uint64_t id, const std::string& content);
    // NotFound "Document not found: <id>".
    Result<void> remove_document(std::uint64_t id);
    // Replaces the document (or adds it when the id is unknown). A new text
    // without valid terms is refused and the old version stays.
    Result<void> update_document(std::uint64_t id, const std::string& content);

    // The hits with score >= min_score, highest score first (equal scores by
    // ascending id), at most top_k of them. An empty engine answers [] for
    // any query; otherwise a query without valid terms is InvalidArgument
    // "No valid terms in query".
    Result<std::vector<BM25Result>> search(const std::string& query, std::uint64_t top_k,
                                           float min_score) const;

    std::uint64_t document_count() const;
    std::uint64_t term_count() const;       // distinct terms in the index
    float average_document_length() const;  // 0 when empty

    // The "BM25_ENGINE_V1" text file: the configuration and every document's
    // text. Saving replaces the file atomically; loading re-adds every
    // document. Both log one INFO line on success. Both refuse a path
    // holding a NUL byte with InvalidArgument "Path contains a NUL byte"
    // before touching any file. save fails with IoError
    // "Failed to open file for writing: <path>" or the writer's message and
    // the path; load with IoError "Failed to open file for reading: <path>",
    // InvalidInput "Invalid BM25 engine file format", or InvalidInput "Failed
    // to load document <id>: ..." for a document the engine refuses.
    Result<void> save(const std::string& path) const;
    static Result<BM25Engine> load(const std::string& path);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kez::hybrid
