// The "BM25_ENGINE_V1" text file: a tag line, key=value lines, then one line
// per document (id, length, escaped text, tab-separated). Only the
// configuration and the texts are read back; loading re-adds every document,
// so the index is always rebuilt by the engine's own rules.

#include <algorithm>
#include <charconv>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "hybrid/bm25_engine_impl.hpp"
#include "hybrid/line_reader.hpp"
#include "hybrid/text_file_numbers.hpp"
#include "io/atomic_file.hpp"
#include "io/byte_reader.hpp"
#include "io/nul_path.hpp"
#include "kez/logger.hpp"

namespace kez::hybrid {
namespace {

constexpr std::string_view FORMAT_TAG = "BM25_ENGINE_V1";
constexpr std::string_view DOCUMENTS_START = "DOCUMENTS_START";
constexpr std::string_view DOCUMENTS_END = "DOCUMENTS_END";
constexpr std::string_view WHITE_SPACE = " \t\n\v\f\r";

// Line feeds become backslash-n so that a text stays on one line; the
// backslash itself is doubled so that a text holding backslash-n survives.
void append_escaped(std::string& out, std::string_view content) {
    for (const char c : content) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += c;
        }
    }
}

std::string unescape(std::string_view content) {
    std::string out;
    out.reserve(content.size());
    for (std::size_t i = 0; i < content.size(); ++i) {
        if (content[i] == '\\' && i + 1 < content.size() &&
            (content[i + 1] == 'n' || content[i + 1] == '\\')) {
            out += content[i + 1] == 'n' ? '\n' : '\\';
            ++i;
        } else {
            out += content[i];
        }
    }
    return out;
}

std::string_view skip_white_space(std::string_view text) {
    const std::size_t start = text.find_first_not_of(WHITE_SPACE);
    return start == std::string_view::npos ? std::string_view{} : text.substr(start);
}

// An unsigned decimal as a number stream extracts it: leading white space
// skipped, an optional sign (a minus negates modulo 2^64), at least one
// digit, no overflow. `text` is advanced past the number.
std::optional<std::uint64_t> extract_unsigned(std::string_view& text) {
    std::string_view rest = skip_white_space(text);
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (error != std::errc{}) return std::nullopt;
    text = rest.substr(static_cast<std::size_t>(end - rest.data()));
    return negative ? std::uint64_t{0} - value : value;
}

BM25Config config_from_header(const std::unordered_map<std::string, std::string>& header) {
    BM25Config config;
    if (const auto k1 = header.find("k1"); k1 != header.end()) config.k1 = parse_float(k1->second);
    if (const auto b = header.find("b"); b != header.end()) config.b = parse_float(b->second);
    if (const auto min = header.find("min_term_length"); min != header.end()) {
        config.min_term_length = std::stoul(min->second, nullptr, 10);
    }
    if (const auto stem = header.find("use_stemming"); stem != header.end()) {
        config.use_stemming = stem->second == "1";
    }
    if (const auto cased = header.find("case_sensitive"); cased != header.end()) {
        config.case_sensitive = cased->second == "1";
    }
    return config;
}

Error invalid_format() { return Error::invalid_input("Invalid BM25 engine file format"); }

}  // namespace

Result<void> BM25Engine::save(const std::string& path) const {
    if (has_nul_byte(path)) return nul_path_error();
    const Impl& engine = *impl_;
    std::string text;
    text.reserve(256 + engine.total_terms * 8);
    const auto line = [&text](std::string_view key, const std::string& value) {
        text.append(key).append("=").append(value).append("\n");
    };
    text.append(FORMAT_TAG).append("\n");
    line("k1", format_general(static_cast<double>(engine.config.k1)));
    line("b", format_general(static_cast<double>(engine.config.b)));
    line("min_term_length", std::to_string(engine.config.min_term_length));
    line("use_stemming", engine.config.use_stemming ? "1" : "0");
    line("case_sensitive", engine.config.case_sensitive ? "1" : "0");
    line("total_documents", std::to_string(engine.document_count()));
    line("total_terms", std::to_string(engine.total_terms));
    line("avg_doc_length", format_general(engine.avg_doc_length));
    text.append(DOCUMENTS_START).append("\n");

    // Ascending id: the same engine always saves to the same bytes.
    std::vector<std::pair<std::uint64_t, Slot>> order(engine.slot_of_id.begin(), engine.slot_of_id.end());
    std::sort(order.begin(), order.end());
    for (const auto& [id, slot] : order) {
        const SlotDocument& document = engine.documents[slot];
        text.append(std::to_string(id)).append("\t").append(std::to_string(document.length)).append("\t");
        append_escaped(text, document.content);
        text.append("\n");
    }
    text.append(DOCUMENTS_END).append("\n");

    // The earlier file survives a save that fails at any step.
    auto writer = AtomicFileWriter::create(path);
    if (!writer) return Error::io_error("Failed to open file for writing: " + path);
    auto written = writer->write(text);
    if (written) written = writer->commit();
    if (!written) return Error::io_error(written.error().message + ": " + path);

    KEZ_LOG(logging::LogLevel::INFO, "Saved BM25 engine to: " + path);
    return {};
}

Result<BM25Engine> BM25Engine::load(const std::string& path) {
    if (has_nul_byte(path)) return nul_path_error();
    const std::optional<std::vector<std::byte>> bytes = read_file_bytes(path);
    if (!bytes) return Error::io_error("Failed to open file for reading: " + path);
    LineReader lines(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));

    if (lines.next() != FORMAT_TAG) return invalid_format();

    std::unordered_map<std::string, std::string> header;
    while (const auto line = lines.next()) {
        if (*line == DOCUMENTS_START) break;
        const std::size_t equals = line->find('=');
        if (equals == std::string_view::npos) continue;
        header.insert_or_assign(std::string(line->substr(0, equals)), std::string(line->substr(equals + 1)));
    }

    BM25Engine engine(config_from_header(header));
    while (auto line = lines.next()) {
        if (*line == DOCUMENTS_END) break;
        std::string_view rest = *line;
        const auto id = extract_unsigned(rest);
        if (!id || !extract_unsigned(rest)) continue;  // the stored length is not used
        if (!rest.empty()) rest.remove_prefix(1);      // the separator after the length
        if (auto added = engine.add_document(*id, unescape(rest)); !added) {
            return Error::invalid_input("Failed to load document " + std::to_string(*id) + ": " +
                                        added.error().message);
        }
    }

    KEZ_LOG(logging::LogLevel::INFO, "Loaded BM25 engine from: " + path);
    return engine;
}

}  // namespace kez::hybrid
