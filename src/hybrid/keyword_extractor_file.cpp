// The "KEYWORD_EXTRACTOR_V1" text file: the tag line, key=value settings,
// then the document frequencies, one "term<TAB>count" line each, between
// "DOCUMENT_FREQUENCY_START" and "DOCUMENT_FREQUENCY_END". The training
// corpus's term counts are not kept.

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <sstream>
#include <string_view>
#include <unordered_map>

#include "hybrid/keyword_extractor_impl.hpp"
#include "hybrid/line_reader.hpp"
#include "hybrid/text_file_numbers.hpp"
#include "io/atomic_file.hpp"
#include "io/byte_reader.hpp"
#include "io/nul_path.hpp"

namespace kez::hybrid {
namespace {

constexpr std::string_view TAG = "KEYWORD_EXTRACTOR_V1";
constexpr std::string_view FREQUENCIES_START = "DOCUMENT_FREQUENCY_START";
constexpr std::string_view FREQUENCIES_END = "DOCUMENT_FREQUENCY_END";

const char* flag(bool value) { return value ? "1" : "0"; }

std::string file_text(const KeywordExtractor::Impl& extractor) {
    const KeywordConfig& config = extractor.config;
    std::string text;
    const auto line = [&text](std::string_view key, std::string_view value) {
        text.append(key).append("=").append(value).append("\n");
    };
    text.append(TAG).append("\n");
    line("max_keywords", std::to_string(config.max_keywords));
    line("min_score", format_general(static_cast<double>(config.min_score)));
    line("use_tfidf", flag(config.use_tfidf));
    line("use_position_weight", flag(config.use_position_weight));
    line("total_documents", std::to_string(extractor.total_documents));
    line("trained", flag(extractor.trained));
    text.append(FREQUENCIES_START).append("\n");
    // In term order, so that the same extractor always writes the same bytes.
    std::vector<std::pair<std::string_view, std::uint32_t>> frequencies(extractor.document_frequency.begin(),
                                                                        extractor.document_frequency.end());
    std::sort(frequencies.begin(), frequencies.end());
    for (const auto& [term, count] : frequencies)
        text.append(term).append("\t").append(std::to_string(count)).append("\n");
    text.append(FREQUENCIES_END).append("\n");
    return text;
}

// The settings lines up to the start of the frequencies: key before the first
// '=', value after it; a later line with the same key wins.
std::unordered_map<std::string, std::string> read_settings(LineReader& lines) {
    std::unordered_map<std::string, std::string> settings;
    while (const auto line = lines.next()) {
        if (*line == FREQUENCIES_START) break;
        const std::size_t equals = line->find('=');
        if (equals == std::string_view::npos) continue;  // empty lines included
        settings.insert_or_assign(std::string(line->substr(0, equals)),
                                  std::string(line->substr(equals + 1)));
    }
    return settings;
}

void read_frequencies(LineReader& lines, std::unordered_map<std::string, std::uint32_t>& frequencies) {
    while (const auto line = lines.next()) {
        if (*line == FREQUENCIES_END) break;
        std::istringstream fields{std::string(*line)};
        std::string term;
        std::uint32_t count = 0;
        if (fields >> term >> count) frequencies.insert_or_assign(std::move(term), count);
    }
}

}  // namespace

Result<void> KeywordExtractor::save(const std::string& path) const {
    if (has_nul_byte(path)) return nul_path_error();
    auto writer = AtomicFileWriter::create(std::filesystem::path(path));
    if (!writer) return Error::io_error("Failed to open file for writing: " + path);
    if (auto written = writer->write(file_text(*impl_)); !written) return written;
    return writer->commit();
}

Result<KeywordExtractor> KeywordExtractor::load(const std::string& path) {
    if (has_nul_byte(path)) return nul_path_error();
    const auto bytes = read_file_bytes(std::filesystem::path(path));
    if (!bytes) return Error::io_error("Failed to open file for reading: " + path);
    LineReader lines{std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())};
    if (lines.next() != TAG) return Error::invalid_input("Invalid keyword extractor file format");

    const auto settings = read_settings(lines);
    const auto setting = [&settings](const char* key) -> const std::string* {
        const auto found = settings.find(key);
        return found == settings.end() ? nullptr : &found->second;
    };
    // std::stoull and parse_float throw on a value that is not a number, as
    // std::stof does; that exception is the loader's answer to such a file.
    KeywordConfig config;
    if (const auto* value = setting("max_keywords")) config.max_keywords = std::stoull(*value);
    if (const auto* value = setting("min_score")) config.min_score = parse_float(*value);
    if (const auto* value = setting("use_tfidf")) config.use_tfidf = *value == "1";
    if (const auto* value = setting("use_position_weight")) config.use_position_weight = *value == "1";

    auto impl = std::make_unique<Impl>();
    impl->config = config;
    if (const auto* value = setting("total_documents")) impl->total_documents = std::stoull(*value);
    if (const auto* value = setting("trained")) impl->trained = *value == "1";
    read_frequencies(lines, impl->document_frequency);
    return KeywordExtractor(std::move(impl));
}

}  // namespace kez::hybrid
