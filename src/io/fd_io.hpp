#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

namespace kez {

// Writes all `size` bytes to `fd`, retrying short writes and EINTR. False on
// any other failure (errno tells which).
bool write_all(int fd, const void* data, std::size_t size) noexcept;

// open(2) with O_CLOEXEC added, retried when a signal interrupts it.
int open_retrying(const char* path, int flags, mode_t mode = 0) noexcept;

// Opens `path` (symlinks followed) with `flags`, which must not include
// O_CREAT, and returns the descriptor only when it names a regular file.
// Anything else is refused before it is opened (opening a device may act on
// it), the open itself never blocks (a FIFO without a writer would block
// forever), and the open descriptor is checked again in case the file was
// swapped meanwhile. -1 otherwise, with errno set (EINVAL for a file that is
// not regular). `size`, when given, receives the file's size at the open.
int open_regular_file(const std::filesystem::path& path, int flags, std::size_t* size = nullptr) noexcept;

// Opens `path` (symlinks followed) write-only and empties it, creating it
// with `mode` less the umask when nothing is there, but only when it names a
// regular file. Anything else that exists is refused, before it is opened
// where possible (opening a device may act on it); the open never blocks (a
// FIFO without a reader would block forever) and an existing file is emptied
// only once the open descriptor is known to be a regular file. -1 otherwise,
// with errno set (EINVAL for a file that is not regular).
int open_emptied_regular_file(const std::filesystem::path& path, mode_t mode) noexcept;

// Reads from `fd` until its end, retrying EINTR; nothing on a read error
// (half a file read as a whole one would lose the rest). `size_hint` sizes
// the first read; a file that shrank meanwhile is read as it now is, one
// that grew up to the hint.
std::optional<std::vector<std::byte>> read_to_end(int fd, std::size_t size_hint);

// Makes the directory entry changes inside `directory` durable (after a
// rename, say). False when the directory cannot be opened or synced.
bool sync_directory(const std::filesystem::path& directory) noexcept;

}  // namespace kez
