#include "core/byte_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
    std::vector<std::byte> bytes(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    bool failed = false;
    while (done < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) failed = true;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    if (failed) return std::nullopt;  // half a file read as a whole one would lose the rest
    bytes.resize(done);  // a file that shrank while being read is read as it now is
    return bytes;
}

}  // namespace kez
