/*
 * Writes a file by filling a uniquely named temporary beside the target, then renaming it over the
 * target only on commit, so the target never holds partial contents. create opens the temporary,
 * write gathers data in buffer_ and commit flushes, syncs, closes and renames. A writer dropped or
 * reassigned before commit closes and unlinks its temporary. A failed write sets failed_, so later
 * writes and commit report it.
 */
#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/fd_io.hpp"

namespace kez {
namespace {

// Example: with 1,048,000 bytes buffered, a 1,000-byte write would pass 1,048,576, so the buffer
// is flushed first and those bytes start it afresh.
constexpr std::size_t kBufferLimit = 1 << 20;

Error io_error(std::string message) { return Error{ErrorCode::IoError, std::move(message)}; }

}  // namespace

Result<AtomicFileWriter> AtomicFileWriter::create(const std::filesystem::path& target) {
    std::string pattern = target.string() + ".tmp.XXXXXX";
    // mkstemp replaces the six X's in place, so pattern then holds the temporary's real name.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return io_error("Failed to open file for writing");
    // mkstemp creates the file owner-only; give it the usual permissions.
    ::fchmod(fd, 0644);
    return AtomicFileWriter(target, std::filesystem::path(pattern), fd);
}

AtomicFileWriter::AtomicFileWriter(std::filesystem::path target, std::filesystem::path temp, int fd)
    : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}

// The source is left with fd -1, so its destructor does not unlink the temporary this writer now
// owns.
AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(std::exchange(other.fd_, -1)),
      failed_(other.failed_),
      buffer_(std::move(other.buffer_)) {}

AtomicFileWriter& AtomicFileWriter::operator=(AtomicFileWriter&& other) noexcept {
    if (this != &other) {
        // Drops this writer's own unfinished temporary before taking over the other's.
        discard();
        target_ = std::move(other.target_);
        temp_ = std::move(other.temp_);
        fd_ = std::exchange(other.fd_, -1);
        failed_ = other.failed_;
        buffer_ = std::move(other.buffer_);
    }
    return *this;
}

AtomicFileWriter::~AtomicFileWriter() { discard(); }

void AtomicFileWriter::discard() noexcept {
    // A negative fd marks a writer already committed, discarded or moved from.
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(temp_.c_str());
}

Result<void> AtomicFileWriter::flush_buffer() {
    // Cleared even on failure, so failed data is never resent.
    if (!failed_ && !write_all(fd_, buffer_.data(), buffer_.size())) failed_ = true;
    buffer_.clear();
    if (failed_) return io_error("Failed to write file");
    return {};
}

Result<void> AtomicFileWriter::write(const void* data, std::size_t size) {
    if (fd_ < 0 || failed_) return io_error("Failed to write file");
    if (buffer_.size() + size > kBufferLimit) {
        if (auto flushed = flush_buffer(); !flushed) return flushed;
        // A write larger than the limit bypasses the emptied buffer.
        if (size > kBufferLimit) {
            if (!write_all(fd_, static_cast<const char*>(data), size)) {
                failed_ = true;
                return io_error("Failed to write file");
            }
            return {};
        }
    }
    buffer_.append(static_cast<const char*>(data), size);
    return {};
}

Result<void> AtomicFileWriter::commit() {
    if (fd_ < 0) return io_error("Failed to write file");
    if (auto flushed = flush_buffer(); !flushed) {
        discard();
        return flushed;
    }
    if (::fsync(fd_) != 0) {
        discard();
        return io_error("Failed to flush file");
    }
    // Cleared before close, so a failing close is not repeated by discard; the temporary is
    // unlinked directly.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
        ::unlink(temp_.c_str());
        return io_error("Failed to close file");
    }
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        ::unlink(temp_.c_str());
        return io_error("Failed to replace file");
    }
    return {};
}

Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
    auto writer = AtomicFileWriter::create(target);
    if (!writer) return std::move(writer).error();
    if (auto written = writer->write(bytes); !written) return written;
    return writer->commit();
}

}  // namespace kez
