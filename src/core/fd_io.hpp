#pragma once

#include <cstddef>

namespace kez {

// Writes all `size` bytes to `fd`, retrying short writes and EINTR. False on
// any other failure (errno tells which).
bool write_all(int fd, const void* data, std::size_t size) noexcept;

}  // namespace kez
