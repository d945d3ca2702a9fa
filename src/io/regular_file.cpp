/*
 * Opens an input path only when it names a regular file and reads it to its end, through the
 * descriptor helpers of fd_io. RegularFile owns the descriptor and closes it once, moves handing
 * it over and leaving -1 behind; read retries EINTR and turns any other failure into the file
 * kind's read message. read_regular_file reads into one growing string until a read returns 0.
 */
#include "io/regular_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "io/fd_io.hpp"

namespace kez {
namespace {

Error not_regular(const FileMessages& messages) {
    return Error::io_error(std::string(messages.open_failed) + ": not a regular file");
}

}  // namespace

Result<RegularFile> RegularFile::open(const std::filesystem::path& path, const FileMessages& messages) {
    std::size_t size = 0;
    const int fd = open_regular_file(path, O_RDONLY, &size);
    // open_regular_file reports a file that is not regular with EINVAL; every other failure gets
    // the plain open message.
    if (fd < 0) return errno == EINVAL ? not_regular(messages) : Error::io_error(messages.open_failed);
    return RegularFile(fd, size, messages);
}

RegularFile::RegularFile(int fd, std::size_t size_hint, const FileMessages& messages) noexcept
    : fd_(fd), size_hint_(size_hint), read_failed_(messages.read_failed) {}

// Only the message pointer is kept, so the FileMessages strings must outlive the file.
RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_hint_(other.size_hint_), read_failed_(other.read_failed_) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        size_hint_ = other.size_hint_;
        read_failed_ = other.read_failed_;
    }
    return *this;
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> RegularFile::read(char* buffer, std::size_t capacity) {
    while (true) {
        const ssize_t got = ::read(fd_, buffer, capacity);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return Error::io_error(read_failed_);
    }
}

Result<std::string> read_regular_file(const std::filesystem::path& path, const FileMessages& messages) {
    auto file = RegularFile::open(path, messages);
    if (!file) return std::move(file).error();
    // Room for the whole file plus one byte, so that the final read that
    // reports the end needs no growth; a file that grows meanwhile still
    // arrives whole.
    std::string text(file->size_hint() + 1, '\0');
    std::size_t filled = 0;
    while (true) {
        // Doubling keeps growth rare: a 10-byte hint starts with 11 bytes, and a file grown to 15
        // fills them and doubles to 22.
        if (filled == text.size()) text.resize(text.size() * 2);
        auto got = file->read(text.data() + filled, text.size() - filled);
        if (!got) return std::move(got).error();
        if (*got == 0) break;
        filled += *got;
    }
    // Drops the spare end byte and any unused room from doubling.
    text.resize(filled);
    return text;
}

}  // namespace kez
