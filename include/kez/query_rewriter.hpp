#pragma once

// Query expansion before a lexical search: every word of the query is kept,
// and after each one come its stem (when it differs) and up to a set number
// of its synonyms from a synonym table, filled by `add_synonym` or from a
// synonym file (one "term synonym..." line per term, "#" comment lines).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kez/types/error.hpp"

namespace kez::hybrid {

// Callers state `expand_synonyms`, `use_stemming` and `max_synonyms`; the
// defaults below are only a reasonable start.
struct RewriteConfig {
    bool expand_synonyms = true;     // append synonyms of each query word
    bool reserved_flag = false;      // carried along; nothing reads it
    bool use_stemming = true;        // append each word's stem when it differs
    std::uint64_t max_synonyms = 3;  // most synonyms appended per word
};

// Move-only handle; a moved-from rewriter may only be destroyed.
//
// Thread safety: none inside. `rewrite` only reads; `add_synonym` and
// `load_synonyms` must not overlap any other call.
class QueryRewriter {
public:
    explicit QueryRewriter(const RewriteConfig& config);
    QueryRewriter(QueryRewriter&&) noexcept;
    QueryRewriter& operator=(QueryRewriter&&) noexcept;
    QueryRewriter(const QueryRewriter&) = delete;
    QueryRewriter& operator=(const QueryRewriter&) = delete;
    ~QueryRewriter();

    // The query's tokens as written, each followed by its additions, joined
    // by single spaces; a query without tokens comes back unchanged. Never
    // fails.
    Result<std::string> rewrite(const std::string& query) const;

    // Sets the synonyms of the lower-cased `term`, stored exactly as given
    // (an empty list too), replacing earlier ones. Never fails.
    Result<void> add_synonym(const std::string& term, const std::vector<std::string>& synonyms);

    // Merges a synonym file into the table (terms and synonyms lower-cased).
    // IoError "Failed to open synonym file: <path>" leaves the table as it was,
    // as does InvalidArgument "Path contains a NUL byte" for a path holding
    // one, refused before any file is read.
    Result<void> load_synonyms(const std::string& path);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kez::hybrid
