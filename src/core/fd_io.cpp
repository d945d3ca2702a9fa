/*
 * Writes a whole buffer to a descriptor, looping over partial writes.
 */
#include "core/fd_io.hpp"

#include <unistd.h>

#include <cerrno>

namespace kez {

bool write_all(int fd, const void* data, std::size_t size) noexcept {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0) {
            // Interrupted before any byte was written, so the same bytes are tried again.
            if (errno == EINTR) continue;
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace kez
