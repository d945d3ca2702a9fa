#pragma once

#include <optional>
#include <string_view>

namespace kez::hybrid {

// Splits a text file's contents into lines ended by a line feed (the line
// feed is not part of the line); a last line without one still counts, and
// nothing after a final line feed makes an extra line.
class LineReader {
public:
    explicit LineReader(std::string_view text) noexcept : rest_(text) {}

    std::optional<std::string_view> next() noexcept {
        if (rest_.empty()) return std::nullopt;
        const std::size_t end = rest_.find('\n');
        const std::string_view line = rest_.substr(0, end);
        rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
        return line;
    }

private:
    std::string_view rest_;
};

}  // namespace kez::hybrid
