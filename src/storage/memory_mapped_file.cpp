#include "kez/memory_mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "io/fd_io.hpp"

namespace kez {
namespace {

constexpr std::uint64_t PAGE_BYTES = 4096;

// Allocates the blocks of [offset, offset + length) so that stores through a
// shared mapping never meet an unbacked page (which the kernel reports as
// SIGBUS). Also extends the file when the range ends past its end.
bool allocate_blocks(int fd, std::uint64_t offset, std::uint64_t length) {
    if (length == 0) return true;
    int rc;
    do {
        rc = ::posix_fallocate(fd, static_cast<off_t>(offset), static_cast<off_t>(length));
    } while (rc == EINTR);
    return rc == 0;
}

bool set_length(int fd, std::uint64_t length) {
    int rc;
    do {
        rc = ::ftruncate(fd, static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

std::optional<std::uint64_t> current_length(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(status.st_size);
}

// Errors that mean "this file cannot be written here", as opposed to "this
// file cannot be opened at all".
bool is_unwritable(int error) {
    return error == EACCES || error == EPERM || error == EROFS || error == ETXTBSY;
}

}  // namespace

MemoryMappedFile::MemoryMappedFile(MemoryMappedFile&& other) noexcept { take_over(other); }

MemoryMappedFile& MemoryMappedFile::operator=(MemoryMappedFile&& other) noexcept {
    if (this != &other) {
        close();
        take_over(other);
    }
    return *this;
}

MemoryMappedFile::~MemoryMappedFile() { close(); }

void MemoryMappedFile::take_over(MemoryMappedFile& other) noexcept {
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_size_ = std::exchange(other.mapped_size_, 0);
    path_ = std::move(other.path_);
    other.path_.clear();
    writable_ = std::exchange(other.writable_, false);
    on_reserve_ = std::exchange(other.on_reserve_, false);
    backed_ = std::exchange(other.backed_, 0);
    fd_ = std::exchange(other.fd_, -1);
}

Result<void> MemoryMappedFile::map(std::uint64_t length, bool shared_writable) {
    const int protection = shared_writable ? PROT_READ | PROT_WRITE : PROT_READ;
    const int sharing = shared_writable ? MAP_SHARED : MAP_PRIVATE;
    void* base = ::mmap(nullptr, length, protection, sharing, fd_, 0);
    if (base == MAP_FAILED) {
        data_ = nullptr;
        ::close(fd_);
        fd_ = -1;
        return Error::io_error("Failed to mmap file");
    }
    data_ = base;
    return {};
}

Result<void> MemoryMappedFile::open_regular(const std::filesystem::path& path, int flags) {
    // Only regular files: a FIFO would block the open forever, and a device
    // has no size to map.
    fd_ = open_regular_file(path, flags);
    if (fd_ < 0) {
        const int error = errno;
        close();
        errno = error;
        if (error == ENOENT) return Error::io_error("File does not exist: " + path.native());
        return Error::io_error("Failed to open file: " + path.native());
    }
    const auto length = current_length(fd_);
    if (!length) {
        close();
        return Error::io_error("Failed to open file: " + path.native());
    }
    size_ = mapped_size_ = *length;
    return {};
}

Result<void> MemoryMappedFile::open_write(const std::filesystem::path& path, std::uint64_t length,
                                          BlockAllocation blocks) {
    close();
    path_ = path;
    writable_ = true;
    on_reserve_ = blocks == BlockAllocation::OnReserve;
    mapped_size_ = length;
    size_ = 0;

    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());

    fd_ = open_retrying(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd_ < 0) {
        mapped_size_ = 0;
        return Error::io_error("Failed to create file: " + path.native());
    }
    if (!set_length(fd_, length) || (!on_reserve_ && !allocate_blocks(fd_, 0, length))) {
        close();
        return Error::io_error("Failed to set file size");
    }
    if (auto mapped = map(length, true); !mapped) {
        close();
        return mapped;
    }
    backed_ = on_reserve_ ? 0 : length;
    return {};
}

Result<void> MemoryMappedFile::open_read(const std::filesystem::path& path) {
    close();
    path_ = path;
    writable_ = false;

    if (auto opened = open_regular(path, O_RDONLY); !opened) return opened;
    if (size_ == 0) {
        close();
        return {};
    }
    if (auto mapped = map(mapped_size_, false); !mapped) {
        close();
        return mapped;
    }
    // Only a hint; the mapping works the same without it.
    (void)::madvise(data_, mapped_size_, MADV_SEQUENTIAL);
    return {};
}

Result<void> MemoryMappedFile::open_existing(const std::filesystem::path& path, BlockAllocation blocks) {
    close();
    path_ = path;
    writable_ = true;
    on_reserve_ = blocks == BlockAllocation::OnReserve;

    if (auto opened = open_regular(path, O_RDWR); !opened) {
        if (is_unwritable(errno)) return open_read(path);
        return opened;
    }
    if (size_ == 0) {
        mapped_size_ = 0;
        return {};
    }
    // A file written elsewhere may be sparse; without its blocks a full disk
    // would kill the process on the first store into a hole. Where they
    // cannot be allocated the file is only read. (With blocks allocated on
    // reserve, the owner reserves before each store instead.)
    if (!on_reserve_ && !allocate_blocks(fd_, 0, size_)) return open_read(path);
    if (auto mapped = map(mapped_size_, true); !mapped) {
        close();
        return mapped;
    }
    backed_ = on_reserve_ ? 0 : mapped_size_;
    return {};
}

Result<void> MemoryMappedFile::reserve(std::uint64_t end) {
    if (!writable_ || data_ == nullptr || end > mapped_size_)
        return Error::io_error("Failed to allocate file blocks");
    if (end <= backed_) return {};
    // A step ahead (as much again as is backed, within bounds) keeps the
    // number of allocations logarithmic without reserving much unused space.
    constexpr std::uint64_t MIN_STEP = 1 << 20;
    constexpr std::uint64_t MAX_STEP = 64 << 20;
    const std::uint64_t step = std::clamp(backed_, MIN_STEP, MAX_STEP);
    const std::uint64_t ahead = std::min(mapped_size_, std::max(end, backed_ + step));
    if (allocate_blocks(fd_, backed_, ahead - backed_)) {
        backed_ = ahead;
        return {};
    }
    // Near a full disk, the step may not fit where the request does.
    if (ahead > end && allocate_blocks(fd_, backed_, end - backed_)) {
        backed_ = end;
        return {};
    }
    return Error::io_error("Failed to allocate file blocks");
}

Result<void> MemoryMappedFile::resize(std::uint64_t new_length) {
    if (!writable_) return Error::io_error("Cannot resize read-only mapping");
    if (new_length <= mapped_size_) return {};
    if (fd_ < 0 || new_length > UINT64_MAX - (PAGE_BYTES - 1))
        return Error::io_error("Failed to extend file");
    const std::uint64_t length = (new_length + PAGE_BYTES - 1) / PAGE_BYTES * PAGE_BYTES;

    // Extend (and back with blocks) before touching the mapping, so that a
    // full disk leaves the current mapping fully usable.
    // A file that is already longer (never the case for files we grew
    // ourselves) is left as it is rather than cut.
    const auto old_length = current_length(fd_);
    if (!old_length) return Error::io_error("Failed to extend file");
    if (*old_length < length) {
        if ((!on_reserve_ && !allocate_blocks(fd_, *old_length, length - *old_length)) ||
            (current_length(fd_).value_or(0) < length && !set_length(fd_, length))) {
            (void)set_length(fd_, *old_length);  // give back whatever was allocated
            return Error::io_error("Failed to extend file");
        }
    }

    if (data_ == nullptr) {
        void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (base == MAP_FAILED) return Error::io_error("Failed to remap file after resize");
        data_ = base;
        mapped_size_ = length;
        if (!on_reserve_) backed_ = length;
        return {};
    }
    // Growth is a durability point: everything written so far reaches the
    // disk before the mapping moves.
    (void)::msync(data_, mapped_size_, MS_SYNC);
    void* base = ::mremap(data_, mapped_size_, length, MREMAP_MAYMOVE);
    if (base == MAP_FAILED) return Error::io_error("Failed to remap file after resize");
    data_ = base;
    mapped_size_ = length;
    if (!on_reserve_) backed_ = length;
    return {};
}

Result<void> MemoryMappedFile::rename_to(const std::filesystem::path& new_path) {
    if (::rename(path_.c_str(), new_path.c_str()) != 0) return Error::io_error("Failed to rename file");
    path_ = new_path;
    if (!sync_directory(new_path.parent_path())) return Error::io_error("Failed to sync directory");
    return {};
}

Result<void> MemoryMappedFile::sync() {
    if (data_ == nullptr || !writable_) return {};
    if (::msync(data_, mapped_size_, MS_SYNC) != 0) return Error::io_error("Failed to sync mmap");
    return {};
}

void MemoryMappedFile::unmap() noexcept {
    if (data_ == nullptr) return;
    if (writable_) (void)::msync(data_, mapped_size_, MS_SYNC);
    (void)::munmap(data_, mapped_size_);
    data_ = nullptr;
}

void MemoryMappedFile::close_without_flush() noexcept {
    if (data_ != nullptr) (void)::munmap(data_, mapped_size_);
    data_ = nullptr;
    close();
}

void MemoryMappedFile::close() noexcept {
    unmap();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    size_ = 0;
    mapped_size_ = 0;
    backed_ = 0;
}

}  // namespace kez
