/*
 * Rewrites a query by keeping each token and appending after it its stem, when that differs, and
 * the first max_synonyms synonyms of its lower-cased form. Synonyms come from add_synonym or
 * load_synonyms, both keyed by the lower-cased term and replacing any earlier list for it; rewrite
 * only reads them.
 */
#include "kez/query_rewriter.hpp"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <unordered_map>

#include "hybrid/line_reader.hpp"
#include "io/byte_reader.hpp"
#include "io/nul_path.hpp"
#include "kez/text_analysis.hpp"

namespace kez::hybrid {
namespace {

// Includes '\r', so lines ending in CRLF yield the same words.
constexpr std::string_view WHITE_SPACE = " \t\r\v\f";

// The words of one synonym-file line, lower-cased.
std::vector<std::string> lower_words(std::string_view line) {
    std::vector<std::string> words;
    std::size_t start = line.find_first_not_of(WHITE_SPACE);
    while (start != std::string_view::npos) {
        // When end is npos, substr takes the rest of the line and the next search returns npos,
        // ending the loop.
        const std::size_t end = line.find_first_of(WHITE_SPACE, start);
        words.push_back(to_lower(std::string(line.substr(start, end - start))));
        start = line.find_first_not_of(WHITE_SPACE, end);
    }
    return words;
}

}  // namespace

struct QueryRewriter::Impl {
    RewriteConfig config;
    std::unordered_map<std::string, std::vector<std::string>> synonyms;  // lower-case term -> synonyms
};

QueryRewriter::QueryRewriter(const RewriteConfig& config) : impl_(std::make_unique<Impl>()) {
    impl_->config = config;
}

QueryRewriter::QueryRewriter(QueryRewriter&&) noexcept = default;
QueryRewriter& QueryRewriter::operator=(QueryRewriter&&) noexcept = default;
QueryRewriter::~QueryRewriter() = default;

Result<std::string> QueryRewriter::rewrite(const std::string& query) const {
    const std::vector<std::string> tokens = tokenize(query);
    // A query without tokens comes back as it was, not as an empty string.
    if (tokens.empty()) return query;
    const RewriteConfig& config = impl_->config;
    std::string out;
    const auto append = [&out](std::string_view word) {
        if (!out.empty()) out += ' ';
        out += word;
    };
    for (const std::string& token : tokens) {
        append(token);
        const std::string low = to_lower(token);
        if (config.use_stemming) {
            const std::string stem = stem_word(low);
            // Stems equal to the lowered token or shorter than two bytes are not appended.
            if (stem != low && stem.size() >= 2) append(stem);
        }
        if (!config.expand_synonyms) continue;
        if (const auto found = impl_->synonyms.find(low); found != impl_->synonyms.end()) {
            const std::vector<std::string>& list = found->second;
            // E.g. max_synonyms 2 with list {a, b, c} appends a then b.
            const std::size_t count =
                static_cast<std::size_t>(std::min<std::uint64_t>(config.max_synonyms, list.size()));
            for (std::size_t i = 0; i < count; ++i) append(list[i]);
        }
    }
    return out;
}

Result<void> QueryRewriter::add_synonym(const std::string& term, const std::vector<std::string>& synonyms) {
    // Only the key is lower-cased; the synonyms are stored as given.
    impl_->synonyms.insert_or_assign(to_lower(term), synonyms);
    return {};
}

Result<void> QueryRewriter::load_synonyms(const std::string& path) {
    if (has_nul_byte(path)) return nul_path_error();
    const auto bytes = read_file_bytes(std::filesystem::path(path));
    if (!bytes) return Error::io_error("Failed to open synonym file: " + path);
    LineReader lines{std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())};
    while (const auto line = lines.next()) {
        if (line->empty() || line->front() == '#') continue;  // only a "#" in the first byte starts a comment
        std::vector<std::string> words = lower_words(*line);
        // A line with a single word names no synonyms and is skipped.
        if (words.size() < 2) continue;
        std::string term = std::move(words.front());
        words.erase(words.begin());
        impl_->synonyms.insert_or_assign(std::move(term), std::move(words));
    }
    return {};
}

}  // namespace kez::hybrid
