#pragma once

// The operating system reads a path only up to its first NUL byte, so
// "notes.txt\0old" would open, create or replace "notes.txt": another file
// than the one the caller named. Every operation that takes a path refuses
// such a path with this one error, before it touches any file.

#include <string_view>

#include "kez/types/error.hpp"

namespace kez {

// `path` as its native bytes (std::filesystem::path::native() on POSIX).
constexpr bool has_nul_byte(std::string_view path) noexcept { return path.find('\0') != path.npos; }

inline Error nul_path_error() { return Error::invalid_argument("Path contains a NUL byte"); }

}  // namespace kez
