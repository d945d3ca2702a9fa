#include "io/fd_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kez {

bool write_all(int fd, const void* data, std::size_t size) noexcept {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

int open_retrying(const char* path, int flags, mode_t mode) noexcept {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

namespace {

// Opens `path` with `flags` only when it is a regular file, or, with O_CREAT,
// when it does not exist yet: anything else is refused before the open, the
// open itself never blocks, and the descriptor is checked again in case the
// file was swapped meanwhile. `status` receives the open file's status.
int open_only_regular(const std::filesystem::path& path, int flags, mode_t mode,
                      struct stat& status) noexcept {
    if (::stat(path.c_str(), &status) == 0) {
        if (!S_ISREG(status.st_mode)) {
            errno = EINVAL;
            return -1;
        }
    } else if ((flags & O_CREAT) == 0) {
        return -1;
    }
    const int fd = open_retrying(path.c_str(), flags | O_NONBLOCK | O_NOCTTY, mode);
    if (fd < 0) return -1;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    // Regular files ignore O_NONBLOCK, but callers expect ordinary semantics.
    const int status_flags = ::fcntl(fd, F_GETFL);
    if (status_flags >= 0 && (flags & O_NONBLOCK) == 0)
        (void)::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK);
    return fd;
}

}  // namespace

int open_regular_file(const std::filesystem::path& path, int flags, std::size_t* size) noexcept {
    struct stat status {};
    const int fd = open_only_regular(path, flags, 0, status);
    if (fd >= 0 && size != nullptr) *size = static_cast<std::size_t>(status.st_size);
    return fd;
}

int open_emptied_regular_file(const std::filesystem::path& path, mode_t mode) noexcept {
    // No O_TRUNC: whatever was swapped in since the check must be seen before
    // anything of it is changed.
    struct stat status {};
    const int fd = open_only_regular(path, O_WRONLY | O_CREAT, mode, status);
    if (fd < 0) return -1;
    if (::ftruncate(fd, 0) != 0) {
        const int failure = errno;
        ::close(fd);
        errno = failure;
        return -1;
    }
    return fd;
}

std::optional<std::vector<std::byte>> read_to_end(int fd, std::size_t size_hint) {
    std::vector<std::byte> bytes(size_hint);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

bool sync_directory(const std::filesystem::path& directory) noexcept {
    const char* name = directory.empty() ? "." : directory.c_str();
    const int fd = open_retrying(name, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

}  // namespace kez
