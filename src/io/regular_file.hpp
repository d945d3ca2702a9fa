#pragma once

// Reading input files that are never trusted to be what their names say: a
// FIFO, a directory or a device (or a symlink to one) is refused before a
// single byte is read, so nothing blocks on a pipe or streams without end, and
// a failed read is an error rather than a silently shortened text.

#include <cstddef>
#include <filesystem>
#include <string>

#include "kez/types/error.hpp"

namespace kez {

// The messages of one kind of input file.
struct FileMessages {
    const char* open_failed;  // also the start of the not-a-regular-file message
    const char* read_failed;
};

// An open regular file, read front to back. open fails with IoError
// `open_failed` (followed by ": not a regular file" for anything else), read
// with IoError `read_failed`.
class RegularFile {
public:
    static Result<RegularFile> open(const std::filesystem::path& path, const FileMessages& messages);

    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&& other) noexcept;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;
    ~RegularFile();

    // Up to `capacity` bytes; 0 at the end of the file.
    Result<std::size_t> read(char* buffer, std::size_t capacity);
    // The size when opened, a hint for buffers.
    std::size_t size_hint() const noexcept { return size_hint_; }

private:
    RegularFile(int fd, std::size_t size_hint, const FileMessages& messages) noexcept;

    int fd_ = -1;
    std::size_t size_hint_ = 0;
    const char* read_failed_ = "";
};

// The whole file.
Result<std::string> read_regular_file(const std::filesystem::path& path, const FileMessages& messages);

}  // namespace kez
