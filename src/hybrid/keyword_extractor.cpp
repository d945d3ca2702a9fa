#include "kez/keyword_extractor.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "hybrid/keyword_extractor_impl.hpp"
#include "kez/text_analysis.hpp"

namespace kez::hybrid {
namespace {

// The words that count: lower-cased, at least two bytes, not a stop word.
// Calls `use(word, index)` with each one's index among all tokens, so a
// skipped token still takes its place.
template <class Use>
void for_each_counted_word(const std::string& text, Use&& use) {
    const std::vector<std::string> tokens = tokenize(text);
    for (std::size_t index = 0; index < tokens.size(); ++index) {
        std::string word = to_lower(tokens[index]);
        if (word.size() < 2 || STOP_WORDS.contains(word)) continue;
        use(std::move(word), index);
    }
}

// (float)(n + 1), worked out without the wrap of n + 1 at the top of the
// type: a file may hold any count, and a wrapped 0 would divide by zero.
// Long double holds every 64-bit integer and 2^64 exactly, so the one
// rounding to float is the same as that of the integer sum.
float count_plus_one(std::uint64_t n) { return static_cast<float>(static_cast<long double>(n) + 1.0L); }

struct Occurrences {
    std::uint32_t count = 0;
    std::vector<std::uint64_t> positions;
};

}  // namespace

void KeywordExtractor::Impl::train(const std::vector<std::string>& documents) {
    document_frequency.clear();
    term_counts.clear();
    total_documents = documents.size();
    std::unordered_set<std::string> seen;
    for (const std::string& document : documents) {
        seen.clear();
        for_each_counted_word(document, [&](std::string word, std::size_t) {
            ++term_counts[word];
            if (seen.insert(word).second) ++document_frequency[std::move(word)];
        });
    }
    trained = true;
}

std::vector<Keyword> KeywordExtractor::Impl::extract(const std::string& text) const {
    std::unordered_map<std::string, Occurrences> words;
    for_each_counted_word(text, [&](std::string word, std::size_t index) {
        Occurrences& seen = words[std::move(word)];
        ++seen.count;
        seen.positions.push_back(index);
    });

    const bool weigh_rarity = config.use_tfidf && trained;
    std::vector<Keyword> kept;
    for (auto& [word, seen] : words) {
        float score = static_cast<float>(seen.count);
        if (weigh_rarity) {
            if (const auto df = document_frequency.find(word); df != document_frequency.end()) {
                const float rarity = count_plus_one(total_documents) / count_plus_one(df->second);
                score = score * (std::log(rarity) + 1.0f);
            }
        }
        if (config.use_position_weight) {
            const float first = static_cast<float>(seen.positions.front());
            score = score * (1.0f / (first / 10.0f + 1.0f) + 1.0f);
        }
        if (score >= config.min_score)
            kept.push_back(Keyword{word, score, seen.count, std::move(seen.positions)});
    }
    std::sort(kept.begin(), kept.end(), [](const Keyword& a, const Keyword& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.positions.front() < b.positions.front();
    });
    if (kept.size() > config.max_keywords) kept.resize(static_cast<std::size_t>(config.max_keywords));
    return kept;
}

KeywordExtractor::KeywordExtractor(const KeywordConfig& config) : impl_(std::make_unique<Impl>()) {
    impl_->config = config;
}

KeywordExtractor::KeywordExtractor(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
KeywordExtractor::KeywordExtractor(KeywordExtractor&&) noexcept = default;
KeywordExtractor& KeywordExtractor::operator=(KeywordExtractor&&) noexcept = default;
KeywordExtractor::~KeywordExtractor() = default;

Result<void> KeywordExtractor::train(const std::vector<std::string>& documents) {
    impl_->train(documents);
    return {};
}

Result<std::vector<Keyword>> KeywordExtractor::extract(const std::string& text) const {
    return impl_->extract(text);
}

}  // namespace kez::hybrid
