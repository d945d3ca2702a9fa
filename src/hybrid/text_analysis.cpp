/*
 * Splits text into tokens (runs of bytes that are alphanumeric, '-' or '_') and turns tokens into
 * index terms. tokenize returns the raw tokens. analyze lowers each token unless
 * config.case_sensitive is set, then drops it if it is shorter than config.min_term_length or is
 * in STOP_WORDS, and then strips a suffix if stemming is on. Stop words are checked before
 * stemming, so "thing" is kept and becomes "th".
 */
#include "kez/text_analysis.hpp"

#include <cctype>
#include <utility>

namespace kez::hybrid {

const std::unordered_set<std::string> STOP_WORDS = {
    "a",   "an",  "and",  "are",  "as",   "at",   "be",  "by",   "for",  "from",
    "has", "he",  "in",   "is",   "it",   "its",  "of",  "on",   "that", "the",
    "to",  "was", "were", "will", "with", "this", "but", "they", "have",
};

namespace {

// Each byte is judged alone under the current C locale, so the bytes of a multibyte character are
// tested separately.
bool is_token_byte(unsigned char byte) { return std::isalnum(byte) != 0 || byte == '-' || byte == '_'; }

// Calls `emit` with each token in text order; `pending` is reused between
// tokens so that a long text allocates only for the tokens it hands out.
template <class Emit>
void for_each_token(std::string_view text, Emit&& emit) {
    std::string pending;
    for (const char c : text) {
        if (is_token_byte(static_cast<unsigned char>(c))) {
            pending.push_back(c);
        } else if (!pending.empty()) {
            emit(pending);
            pending.clear();
        }
    }
    if (!pending.empty()) emit(pending);
}

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
    std::vector<std::string> tokens;
    for_each_token(text, [&](const std::string& token) { tokens.push_back(token); });
    return tokens;
}

std::string to_lower(std::string word) {
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return word;
}

std::string stem_word(std::string word) {
    // Only words longer than three bytes are stemmed, and at most one suffix goes: "running"
    // becomes "runn", "jumped" becomes "jump" and "cats" becomes "cat", while "class" keeps its
    // double s.
    if (word.size() <= 3) return word;
    if (word.ends_with("ing")) {
        word.resize(word.size() - 3);
    } else if (word.ends_with("ed")) {
        word.resize(word.size() - 2);
    } else if (word.back() == 's' && !word.ends_with("ss")) {
        word.pop_back();
    }
    return word;
}

std::vector<std::string> analyze(std::string_view text, const BM25Config& config) {
    std::vector<std::string> terms;
    for_each_token(text, [&](const std::string& token) {
        std::string term = config.case_sensitive ? token : to_lower(token);
        if (term.size() < config.min_term_length) return;
        if (STOP_WORDS.contains(term)) return;
        terms.push_back(config.use_stemming ? stem_word(std::move(term)) : std::move(term));
    });
    return terms;
}

}  // namespace kez::hybrid
