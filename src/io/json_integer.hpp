#pragma once

// Integers read from JSON files we do not trust. The JSON library would wrap
// an integer that does not fit (4294967300 becoming 4) and cast a floating
// value that does not fit with undefined behaviour; this reader refuses both.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

namespace kez {

// The integer `value` holds, as a T: a whole number that T can hold, or a
// floating one whose truncation toward zero T can hold. Nothing for a number
// out of range, NaN, an infinity, a boolean or anything that is not a number.
template <std::integral T>
std::optional<T> json_integer(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (!std::in_range<T>(number)) return std::nullopt;
        return static_cast<T>(number);
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (!std::in_range<T>(number)) return std::nullopt;
        return static_cast<T>(number);
    }
    if (value.is_number_float()) {
        // Both bounds are powers of two (or zero), so exact as doubles.
        const double whole = std::trunc(value.get<double>());
        const double lowest = static_cast<double>(std::numeric_limits<T>::min());
        const double beyond = std::ldexp(1.0, std::numeric_limits<T>::digits);
        if (!(whole >= lowest && whole < beyond)) return std::nullopt;  // also refuses NaN
        return static_cast<T>(whole);
    }
    return std::nullopt;
}

}  // namespace kez
