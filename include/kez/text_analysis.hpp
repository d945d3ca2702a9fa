#pragma once

// Text analysis shared by the lexical components: a byte-wise tokenizer,
// lower-casing through the C library, a fixed stop-word set and a small
// suffix stemmer, chained by `analyze` for the BM25 engine. Everything works
// on bytes; nothing here decodes UTF-8.

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kez/types/bm25.hpp"

namespace kez::hybrid {

// The 29 lower-case English stop words. Built during static initialisation
// and never changed afterwards, so any number of threads may read it.
extern const std::unordered_set<std::string> STOP_WORDS;

// Splits a text into runs of token bytes: what `isalnum` accepts (asked with
// the byte's unsigned value), the hyphen and the underscore. Every other byte
// ends the pending token and is dropped. Tokens keep their case.
std::vector<std::string> tokenize(std::string_view text);

// Replaces each byte by the C library's `tolower` of its unsigned value; the
// length never changes.
std::string to_lower(std::string word);

// At most one of three suffix rules, for words longer than three bytes:
// "ing" is cut, else "ed", else a final "s" that is not part of "ss".
std::string stem_word(std::string word);

// The BM25 analysis of documents and queries alike: tokenize; then per token
// lower-case (unless case-sensitive), drop it when shorter than
// `min_term_length`, drop it when it is a stop word, stem it (when enabled).
// Nothing is tested after stemming. Terms come in text order with duplicates.
std::vector<std::string> analyze(std::string_view text, const BM25Config& config);

}  // namespace kez::hybrid
