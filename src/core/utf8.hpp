#pragma once

#include <string_view>

namespace kez {

// Strict UTF-8: every sequence complete and in its shortest form, no
// surrogate (U+D800 to U+DFFF) and nothing above U+10FFFF. The empty text is
// valid.
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace kez
