#include "core/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kez {
namespace {

constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ull;

// The position of the first byte from `i` on that is not ASCII (or the end).
// Most text is ASCII throughout, so it is skipped eight bytes at a time.
std::size_t skip_ascii(std::string_view text, std::size_t i) noexcept {
    while (text.size() - i >= sizeof(std::uint64_t)) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, sizeof word);
        if ((word & HIGH_BITS) != 0) break;
        i += sizeof word;
    }
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    return i;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
    std::size_t i = 0;
    while ((i = skip_ascii(text, i)) < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        // The range of the second byte; narrower than 0x80-0xBF where that
        // excludes overlong forms, surrogates and code points above U+10FFFF.
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;  // a continuation byte, an overlong lead (C0, C1) or F5 and above
        }
        if (text.size() - i < length) return false;
        const auto second = static_cast<unsigned char>(text[i + 1]);
        if (second < low || second > high) return false;
        for (std::size_t k = 2; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

}  // namespace kez
