#include <cctype>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <string>

#include "ingest/pattern_scanners.hpp"
#include "kez/document_analysis.hpp"

namespace kez {
namespace {

// Reads the longest leading decimal number ("12", "12.", "12.5", ".5") as a
// float32, the way strtof reads the start of such a text, but independent of
// the host's numeric locale. Absent when no digit leads the text or the value
// is out of float32's range: it overflows, or it underflows below the
// smallest normal value (strtof reports both as range errors).
std::optional<float> read_leading_float(std::string_view text) {
    const auto digits_from = [&text](std::size_t at) {
        while (at < text.size() && scan::is_digit(text[at])) ++at;
        return at;
    };
    const std::size_t integer_end = digits_from(0);
    std::size_t end = integer_end;
    if (end < text.size() && text[end] == '.') {
        const std::size_t fraction_end = digits_from(end + 1);
        if (integer_end > 0 || fraction_end > end + 1) end = fraction_end;
    }
    if (end == 0) return std::nullopt;
    float value = 0.0f;
    const auto [stop, failure] =
        std::from_chars(text.data(), text.data() + end, value, std::chars_format::fixed);
    if (failure != std::errc() || stop != text.data() + end) return std::nullopt;
    if (!std::isfinite(value) || (value != 0.0f && value < FLT_MIN)) return std::nullopt;
    return value;
}

std::string without_commas(std::string_view text) {
    std::string cleaned;
    cleaned.reserve(text.size());
    for (char c : text) {
        if (c != ',') cleaned.push_back(c);
    }
    return cleaned;
}

std::optional<float> money(std::string_view text, std::string_view keyword) {
    const auto capture = scan::first_capture(text, keyword, true, scan::Capture::Money);
    if (!capture) return std::nullopt;
    return read_leading_float(without_commas(*capture));
}

std::optional<float> figure(std::string_view text, std::string_view keyword, scan::Capture shape) {
    const auto capture = scan::first_capture(text, keyword, false, shape);
    if (!capture) return std::nullopt;
    return read_leading_float(*capture);
}

std::optional<std::string> bias(std::string_view text) {
    const auto word = scan::first_capture(text, "bias", true, scan::Capture::Word);
    if (!word || word->size() != 7) return std::nullopt;
    std::string upper(*word);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "BULLISH" || upper == "BEARISH" || upper == "NEUTRAL") return upper;
    return std::nullopt;
}

}  // namespace

MarketData extract_market_data(std::string_view text) {
    MarketData data;
    data.gold_price = money(text, "gold");
    data.silver_price = money(text, "silver");
    data.dxy = figure(text, "DXY", scan::Capture::Number);
    data.vix = figure(text, "VIX", scan::Capture::Number);
    data.yield_10y = figure(text, "10Y", scan::Capture::Percent);
    data.gsr = figure(text, "GSR", scan::Capture::Number);
    data.bias = bias(text);
    return data;
}

}  // namespace kez
