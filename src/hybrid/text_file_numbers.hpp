#pragma once

// Numbers in the lexical components' text files, written and read the same
// whatever C locale the host process has set (a comma-decimal LC_NUMERIC
// must not change a saved "0.75").

#include <charconv>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace kez::hybrid {

// Six significant digits in general notation, trailing zeros dropped ("1.2",
// "3.33333", "1e-05", "1.23457e+06"): a stream's default form.
inline std::string format_general(double value) {
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 6);
    return std::string(text, written.ptr);
}

// `std::stof` without the C locale: leading white space skipped, trailing
// text ignored, and the same exceptions for no number or one out of range.
inline float parse_float(std::string_view text) {
    const std::size_t start = text.find_first_not_of(" \t\n\v\f\r");
    text = start == std::string_view::npos ? std::string_view{} : text.substr(start);
    if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
    float parsed = 0.0f;
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), parsed, std::chars_format::general);
    if (error == std::errc::invalid_argument) throw std::invalid_argument("stof");
    if (error == std::errc::result_out_of_range) throw std::out_of_range("stof");
    return parsed;
}

}  // namespace kez::hybrid
