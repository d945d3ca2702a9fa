#pragma once

// Hand-written matchers for the fixed patterns of the document analysis and
// the paragraph chunker. Each gives exactly the match that a backtracking
// ECMAScript engine gives for its pattern (leftmost match, greedy and lazy
// choices resolved the same way), but in time linear in the text and without
// recursion: a general engine recurses once per byte and needs cubic time for
// the image-link pattern, so a long title line or many line feeds would
// overflow the stack or stall.
//
// Character classes as the analysis defines them over bytes: \s is space,
// tab, line feed, vertical tab, form feed and carriage return; \d an ASCII
// digit; \w an ASCII letter, digit or '_'; '.' any byte but LF and CR.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace kez::scan {

constexpr bool is_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_word(char c) noexcept {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// "(\d{4}-\d{2}-\d{2})": the first date.
std::optional<std::string_view> first_date(std::string_view text) noexcept;

// The capture that follows a keyword and "[:\s]*" in a figure pattern.
enum class Capture {
    Money,    // "\$?([\d,]+\.?\d*)"
    Number,   // "([\d.]+)"
    Percent,  // "([\d.]+)%"
    Word,     // "(\w+)"
};

// Group 1 of the first match of keyword + "[:\s]*" + capture; the keyword is
// ASCII and compared case-insensitively when `ignore_case` is set.
std::optional<std::string_view> first_capture(std::string_view text, std::string_view keyword,
                                              bool ignore_case, Capture capture) noexcept;

// Group 1 of "^#\s+(.+)$" (no multi-line mode: the whole text is one line).
std::optional<std::string_view> title(std::string_view text) noexcept;

// Start offsets of all matches of "##\s+[^\n]+".
std::vector<std::size_t> section_starts(std::string_view text);

// Group 1 of all matches of "\!\[.*?\]\((.*?\.png)\)".
std::vector<std::string_view> png_links(std::string_view text);

// Group 1 of the first match of
// "##\s*(?:Executive\s+)?Summary\s*\n([\s\S]*?)(?=\n##|\Z)", \Z being the end
// of the text.
std::optional<std::string_view> summary_body(std::string_view text) noexcept;

// The text without leading and trailing space, tab, LF and CR bytes.
std::string_view trim_blanks(std::string_view text) noexcept;

// The pieces before, between and after the runs of "\n\n+".
std::vector<std::string_view> split_at_blank_lines(std::string_view text);

}  // namespace kez::scan
