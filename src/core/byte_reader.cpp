#include "core/byte_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fd_io.hpp"

namespace kez {

std::optional<std::vector<std::byte>> read_file_bytes(const std::filesystem::path& path) {
    // Only regular files: a FIFO would block the open and a device such as
    // /dev/zero would never end.
    const int fd = open_regular_file(path, O_RDONLY);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    auto bytes = read_to_end(fd, static_cast<std::size_t>(info.st_size));
    ::close(fd);
    return bytes;
}

}  // namespace kez
