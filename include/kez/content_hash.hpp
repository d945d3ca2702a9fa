#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kez/types/error.hpp"

namespace kez {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The fingerprint stored with every ingested document.
inline std::string content_hash(std::string_view text) { return sha256_hex(text); }

// SHA-256 of a whole regular file, read in blocks. IoError "Failed to open
// file" when it cannot be opened (or is not a regular file, so that a FIFO or
// a device never blocks or streams without end), "Failed to read file" when a
// read fails part-way: a partial digest is never returned. A path holding a
// NUL byte is refused with InvalidArgument "Path contains a NUL byte" before
// any file is opened.
Result<std::string> file_hash(const std::filesystem::path& path);

}  // namespace kez
