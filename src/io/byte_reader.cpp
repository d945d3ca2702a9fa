#include "io/byte_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "io/fd_io.hpp"

namespace kez {

std::optional<std::vector<std::byte>> read_file_bytes(const std::filesystem::path& path) {
    // Only regular files: a FIFO would block the open and a device such as
    // /dev/zero would never end.
    std::size_t size = 0;
    const int fd = open_regular_file(path, O_RDONLY, &size);
    if (fd < 0) return std::nullopt;
    auto bytes = read_to_end(fd, size);
    ::close(fd);
    return bytes;
}

}  // namespace kez
