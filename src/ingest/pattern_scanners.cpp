#include "ingest/pattern_scanners.hpp"

#include <algorithm>

namespace kez::scan {
namespace {

constexpr std::size_t npos = std::string_view::npos;

constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr bool is_line_break(char c) noexcept { return c == '\n' || c == '\r'; }

// The next line feed or carriage return at or after `from`, or the end.
bool has_line_break(std::string_view text, std::size_t from) noexcept {
    return text.find('\n', from) != npos || text.find('\r', from) != npos;
}

std::size_t skip_spaces(std::string_view text, std::size_t at) noexcept {
    while (at < text.size() && is_space(text[at])) ++at;
    return at;
}

template <class Accepts>
std::size_t skip_while(std::string_view text, std::size_t at, Accepts accepts) noexcept {
    while (at < text.size() && accepts(text[at])) ++at;
    return at;
}

// Next occurrence of an ASCII keyword at or after `from`.
std::size_t find_keyword(std::string_view text, std::string_view keyword, bool ignore_case,
                         std::size_t from) noexcept {
    if (!ignore_case) return text.find(keyword, from);
    const char first_lower = ascii_lower(keyword[0]);
    for (std::size_t at = from; at + keyword.size() <= text.size(); ++at) {
        if (ascii_lower(text[at]) != first_lower) continue;
        std::size_t k = 1;
        while (k < keyword.size() && ascii_lower(text[at + k]) == ascii_lower(keyword[k])) ++k;
        if (k == keyword.size()) return at;
    }
    return npos;
}

// End of the capture that starts at `at`, or npos when the capture cannot
// match there. The classes before and inside each capture are disjoint, so
// the greedy choices are the only ones that can succeed.
std::size_t capture_end(std::string_view text, std::size_t at, Capture capture) noexcept {
    const auto digit_or = [](char extra) { return [extra](char c) { return is_digit(c) || c == extra; }; };
    switch (capture) {
        case Capture::Money: {
            const std::size_t end = skip_while(text, at, digit_or(','));
            if (end == at) return npos;
            const std::size_t after_point = end < text.size() && text[end] == '.' ? end + 1 : end;
            return skip_while(text, after_point, is_digit);
        }
        case Capture::Number: {
            const std::size_t end = skip_while(text, at, digit_or('.'));
            return end == at ? npos : end;
        }
        case Capture::Percent: {
            const std::size_t end = skip_while(text, at, digit_or('.'));
            return end == at || end == text.size() || text[end] != '%' ? npos : end;
        }
        case Capture::Word: {
            const std::size_t end = skip_while(text, at, is_word);
            return end == at ? npos : end;
        }
    }
    return npos;
}

// The next occurrence of a needle at or after positions that only grow. A
// search that found an occurrence beyond the asked position answers every
// later question up to it, so the text is scanned once in all.
class ForwardFinder {
public:
    ForwardFinder(std::string_view text, std::string_view needle) noexcept : text_(text), needle_(needle) {}

    std::size_t next(std::size_t from) noexcept {
        if (!searched_ || (found_ != npos && found_ < from)) {
            found_ = text_.find(needle_, from);
            searched_ = true;
        }
        return found_;
    }

private:
    std::string_view text_;
    std::string_view needle_;
    std::size_t found_ = npos;
    bool searched_ = false;
};

// The same for the next line feed or carriage return, or the end of the text.
class LineEndFinder {
public:
    explicit LineEndFinder(std::string_view text) noexcept
        : size_(text.size()), feeds_(text, "\n"), returns_(text, "\r") {}

    std::size_t next(std::size_t from) noexcept {
        return std::min(std::min(feeds_.next(from), returns_.next(from)), size_);
    }

private:
    std::size_t size_;
    ForwardFinder feeds_;
    ForwardFinder returns_;
};

}  // namespace

std::optional<std::string_view> first_date(std::string_view text) noexcept {
    constexpr std::string_view shape = "dddd-dd-dd";
    for (std::size_t at = 0; at + shape.size() <= text.size(); ++at) {
        std::size_t k = 0;
        while (k < shape.size() && (shape[k] == 'd' ? is_digit(text[at + k]) : text[at + k] == '-')) ++k;
        if (k == shape.size()) return text.substr(at, shape.size());
    }
    return std::nullopt;
}

std::optional<std::string_view> first_capture(std::string_view text, std::string_view keyword,
                                              bool ignore_case, Capture capture) noexcept {
    for (std::size_t at = find_keyword(text, keyword, ignore_case, 0); at != npos;
         at = find_keyword(text, keyword, ignore_case, at + 1)) {
        std::size_t begin =
            skip_while(text, at + keyword.size(), [](char c) { return c == ':' || is_space(c); });
        if (capture == Capture::Money && begin < text.size() && text[begin] == '$') ++begin;
        const std::size_t end = capture_end(text, begin, capture);
        if (end != npos) return text.substr(begin, end - begin);
    }
    return std::nullopt;
}

std::optional<std::string_view> title(std::string_view text) noexcept {
    if (text.size() < 2 || text[0] != '#' || !is_space(text[1])) return std::nullopt;
    const std::size_t body = skip_spaces(text, 1);
    if (body < text.size()) {
        // "\s+" keeps all the white space; ".+$" must then reach the end of
        // the text without a line break, and giving white space back only
        // lengthens what ".+" has to cover.
        if (has_line_break(text, body)) return std::nullopt;
        return text.substr(body);
    }
    // Only white space after '#': "\s+" gives back its last byte for ".+",
    // which works when at least one byte stays with "\s+" and the last byte
    // is not a line break.
    if (text.size() >= 3 && !is_line_break(text.back())) return text.substr(text.size() - 1);
    return std::nullopt;
}

std::vector<std::size_t> section_starts(std::string_view text) {
    std::vector<std::size_t> starts;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = text.find("##", from);
        if (at == npos) break;
        const std::size_t spaces = at + 2;
        if (spaces == text.size() || !is_space(text[spaces])) {
            from = at + 1;
            continue;
        }
        std::size_t body = skip_spaces(text, spaces);
        if (body == text.size()) {
            // White space to the end: "\s+" gives bytes back until "[^\n]+"
            // can start on one that is not a line feed.
            body = text.size() - 1;
            while (body > spaces && text[body] == '\n') --body;
            if (body == spaces) break;  // nothing but line feeds: no match here or later
        }
        starts.push_back(at);
        const std::size_t heading_end = text.find('\n', body);
        from = heading_end == npos ? text.size() : heading_end;
    }
    return starts;
}

std::vector<std::string_view> png_links(std::string_view text) {
    // For a link starting at '!', the lazy "\[.*?\]\(" stops at the first
    // "](" on its line; if no ".png)" follows on that line, a later "](" has
    // even less room, so the match fails at this '!'. Every search moves
    // forward only.
    std::vector<std::string_view> links;
    ForwardFinder openers(text, "![");
    ForwardFinder closers(text, "](");
    ForwardFinder png_ends(text, ".png)");
    LineEndFinder line_ends(text);
    std::size_t from = 0;
    while (true) {
        const std::size_t bang = openers.next(from);
        if (bang == npos) break;
        const std::size_t link_line_end = line_ends.next(bang + 2);
        const std::size_t closer = closers.next(bang + 2);
        const std::size_t png_end =
            closer == npos || closer >= link_line_end ? npos : png_ends.next(closer + 2);
        if (png_end == npos || png_end >= link_line_end) {
            from = bang + 1;
            continue;
        }
        const std::size_t target = closer + 2;
        links.push_back(text.substr(target, png_end + 4 - target));
        from = png_end + 5;
    }
    return links;
}

std::optional<std::string_view> summary_body(std::string_view text) noexcept {
    constexpr std::string_view executive = "Executive";
    constexpr std::string_view summary = "Summary";
    for (std::size_t at = text.find("##", 0); at != npos; at = text.find("##", at + 1)) {
        std::size_t word = skip_spaces(text, at + 2);
        if (text.substr(word).starts_with(executive)) {
            // "(?:Executive\s+)?" then "Summary": without the optional group
            // "Summary" would have to start at 'E', so the group must match.
            const std::size_t after = word + executive.size();
            const std::size_t next = skip_spaces(text, after);
            if (next == after) continue;
            word = next;
        }
        if (!text.substr(word).starts_with(summary)) continue;
        // "\s*\n": the greedy run gives back white space up to its last line
        // feed, which the "\n" takes.
        const std::size_t run_begin = word + summary.size();
        const std::size_t run_end = skip_spaces(text, run_begin);
        const std::size_t line_feed = text.substr(run_begin, run_end - run_begin).rfind('\n');
        if (line_feed == npos) continue;
        const std::size_t body = run_begin + line_feed + 1;
        const std::size_t end = text.find("\n##", body);
        return text.substr(body, (end == npos ? text.size() : end) - body);
    }
    return std::nullopt;
}

std::string_view trim_blanks(std::string_view text) noexcept {
    constexpr std::string_view blanks = " \t\n\r";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) + 1 - first);
}

std::vector<std::string_view> split_at_blank_lines(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t piece = 0;
    for (std::size_t run = text.find("\n\n", 0); run != npos; run = text.find("\n\n", piece)) {
        pieces.push_back(text.substr(piece, run - piece));
        piece = skip_while(text, run, [](char c) { return c == '\n'; });
    }
    pieces.push_back(text.substr(piece));
    return pieces;
}

}  // namespace kez::scan
