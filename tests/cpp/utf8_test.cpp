/*
 * Checks is_valid_utf8 against labelled tables of well-formed and malformed byte strings, and
 * against bad bytes placed at every offset around its eight-byte ASCII fast path. The valid table
 * walks the edges of each encoding length and both sides of the surrogate range. The invalid table
 * covers stray continuation bytes, bytes never used in UTF-8, overlong forms, surrogates, code
 * points above U+10FFFF, and sequences cut short by the end of input, by ASCII or by a new lead
 * byte.
 */
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kez {
namespace {

struct Utf8Case {
    // Label streamed into the failure message, so a failing entry names itself.
    const char* what;
    std::string bytes;
};

TEST(Utf8, AcceptsEveryWellFormedSequence) {
    const Utf8Case valid[] = {
        {"empty", ""},
        {"ascii", "2024-01-02 XAUUSD"},
        {"nul", std::string("a\0b", 3)},
        {"two bytes", "Gold \xC3\xA9t\xC3\xA9"},
        {"three bytes", "Gold \xE2\x82\xAC"},
        {"four bytes", "\xF0\x9F\x93\x88 chart"},
        {"lowest two-byte U+0080", "\xC2\x80"},
        {"highest two-byte U+07FF", "\xDF\xBF"},
        {"lowest three-byte U+0800", "\xE0\xA0\x80"},
        {"last before the surrogates U+D7FF", "\xED\x9F\xBF"},
        {"first after the surrogates U+E000", "\xEE\x80\x80"},
        {"highest three-byte U+FFFF", "\xEF\xBF\xBF"},
        {"lowest four-byte U+10000", "\xF0\x90\x80\x80"},
        {"highest code point U+10FFFF", "\xF4\x8F\xBF\xBF"},
        {"mixed, longer than a word", "abcdefgh\xC3\xA9ijklmnop\xE2\x82\xACqrstuvwx\xF0\x9F\x93\x88yz"},
    };
    for (const Utf8Case& item : valid) EXPECT_TRUE(is_valid_utf8(item.bytes)) << item.what;
}

TEST(Utf8, RefusesEveryMalformedSequence) {
    const Utf8Case invalid[] = {
        {"lone continuation byte", "\x80"},
        {"last continuation byte", "2024-\xBF"},
        {"byte FF", "2024-\xFF"},
        {"byte FE", "\xFE"},
        {"overlong two-byte C0", "\xC0\x80"},
        {"overlong two-byte C1", "\xC1\xBF"},
        {"overlong three-byte", "\xE0\x80\x80"},
        {"overlong three-byte, highest", "\xE0\x9F\xBF"},
        {"overlong four-byte", "\xF0\x80\x80\x80"},
        {"overlong four-byte, highest", "\xF0\x8F\xBF\xBF"},
        {"first surrogate U+D800", "\xED\xA0\x80"},
        {"last surrogate U+DFFF", "\xED\xBF\xBF"},
        {"surrogate pair as two sequences", "\xED\xA0\xBD\xED\xB2\xA9"},
        {"above U+10FFFF", "\xF4\x90\x80\x80"},
        {"lead F5", "\xF5\x80\x80\x80"},
        {"lead F7", "\xF7\xBF\xBF\xBF"},
        {"two-byte cut at the end", "Gold \xC3"},
        {"three-byte cut at the end", "\xE2\x82"},
        {"four-byte cut at the end", "\xF0\x9F\x93"},
        {"two-byte cut by ascii", "\xC3\x41"},
        {"three-byte cut by ascii", "\xE2\x82\x41"},
        {"four-byte cut by ascii", "\xF0\x9F\x93\x41"},
        {"three-byte cut by a new lead", "\xE2\x82\xC3\xA9"},
        {"continuation after a complete sequence", "\xC3\xA9\xA9"},
    };
    for (const Utf8Case& item : invalid) EXPECT_FALSE(is_valid_utf8(item.bytes)) << item.what;
}

// ASCII is skipped in eight-byte steps: a bad byte or a sequence must be seen
// wherever it falls relative to those steps, the tail after the last whole
// step included.
TEST(Utf8, JudgesBytesAtEveryOffsetOfTheAsciiFastPath) {
    // 21 bytes are two whole eight-byte steps and a five-byte tail. Running at from 0 to 21 puts
    // each piece at the start, on and across both step boundaries, inside the tail and at the very
    // end.
    const std::string ascii(21, 'a');
    for (std::size_t at = 0; at <= ascii.size(); ++at) {
        const auto with = [&](const char* piece) { return ascii.substr(0, at) + piece + ascii.substr(at); };
        EXPECT_FALSE(is_valid_utf8(with("\xFF"))) << "bad byte at " << at;
        EXPECT_FALSE(is_valid_utf8(with("\xE2\x82"))) << "cut sequence at " << at;
        EXPECT_TRUE(is_valid_utf8(with("\xE2\x82\xAC"))) << "euro sign at " << at;
    }
    // Looked at through a view into a longer buffer: the bytes past its end
    // are not read as part of it.
    const std::string buffer = "abcdefghijk\xC3\xA9";
    // Dropping the last byte leaves the lead byte C3 with its continuation just past the view. It
    // must be judged cut, not completed from the buffer.
    EXPECT_FALSE(is_valid_utf8(std::string_view(buffer).substr(0, buffer.size() - 1)));
    // The first 11 bytes are plain ASCII: a whole step plus a three-byte tail.
    EXPECT_TRUE(is_valid_utf8(std::string_view(buffer).substr(0, 11)));
}

}  // namespace
}  // namespace kez
