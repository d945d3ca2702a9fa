/*
 * Replaces a file's contents without ever exposing a partial file. create() follows symlinks to
 * the file actually replaced, checks that it can be written, and opens a randomly named temporary
 * beside it that takes over the old permission bits. write() collects bytes in a buffer; commit()
 * runs prepare(), which flushes, fsyncs and closes the temporary, and then install(), which
 * renames it over the target and fsyncs the directory. discard() deletes the temporary while it is
 * still open or prepared but not yet renamed, so a writer that is dropped before committing cleans
 * up after itself. remove_stale_temporaries() deletes leftovers whose names match this naming
 * scheme.
 */
#include "io/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <random>
#include <utility>

#include "io/fd_io.hpp"

namespace kez {
namespace {

// Writes collect in memory until the next one would push the buffer past 1 MiB; a single write
// larger than that goes straight to the descriptor.
constexpr std::size_t BUFFER_LIMIT = 1 << 20;
constexpr std::string_view TEMPORARY_INFIX = ".tmp.";
constexpr std::size_t SUFFIX_LENGTH = 6;
constexpr std::string_view SUFFIX_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Each thread seeds its own engine once from random_device, the pid shifted into the upper 32
// bits, and a process-wide counter, so two threads that get the same random_device value still
// draw different suffixes.
std::string random_suffix() {
    static std::atomic<std::uint64_t> calls{0};
    thread_local std::mt19937_64 engine{std::random_device{}() ^ (std::uint64_t(::getpid()) << 32) ^
                                        calls.fetch_add(1)};
    std::uniform_int_distribution<std::size_t> pick(0, SUFFIX_ALPHABET.size() - 1);
    std::string suffix(SUFFIX_LENGTH, ' ');
    for (char& letter : suffix) letter = SUFFIX_ALPHABET[pick(engine)];
    return suffix;
}

// Accepts exactly what random_suffix produces: "aB3xQ9" matches, while "aB3x" (too short) and
// "aB3x-9" (outside the alphabet) do not.
bool is_temporary_suffix(std::string_view suffix) {
    return suffix.size() == SUFFIX_LENGTH &&
           suffix.find_first_not_of(SUFFIX_ALPHABET) == std::string_view::npos;
}

struct ReplacedFile {
    // Says whether `status` holds anything; it is filled only when the target already exists.
    bool exists = false;
    struct stat status {};
};

// Opens the target for writing, as writing it in place would, without
// changing it. False when that open fails for another reason than a missing
// file, or finds something other than a regular file.
bool probe_target(const std::filesystem::path& target, ReplacedFile& found) {
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no reader.
    const int fd = open_retrying(target.c_str(), O_WRONLY | O_NONBLOCK);
    // ENOENT means a new file will be created; any other failure, EISDIR or EACCES for instance,
    // refuses the write.
    if (fd < 0) return errno == ENOENT;
    const bool regular = ::fstat(fd, &found.status) == 0 && S_ISREG(found.status.st_mode);
    ::close(fd);
    found.exists = true;
    return regular;
}

}  // namespace

// Writing through a dangling symlink creates the file it names.
std::filesystem::path replaced_file(const std::filesystem::path& target) {
    std::filesystem::path file = target;
    // Relative links resolve against the directory of the link that holds them: a/b pointing to
    // ../c gives a/../c.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code error;
        // A missing file also ends the walk here, which is how a dangling link yields the path of
        // the file it would create.
        if (!std::filesystem::is_symlink(file, error)) return file;
        const std::filesystem::path link = std::filesystem::read_symlink(file, error);
        if (error) return file;
        file = link.is_absolute() ? link : file.parent_path() / link;
    }
    return file;  // a loop: opening it fails with ELOOP
}

bool is_temporary_name_of(const std::filesystem::path& file, std::string_view name) {
    // For file "db/data", the name "data.tmp.Xy12Zq" matches: the prefix "data.tmp." is followed
    // by a valid suffix.
    const std::string prefix = file.filename().string() + std::string(TEMPORARY_INFIX);
    return name.starts_with(prefix) && is_temporary_suffix(name.substr(prefix.size()));
}

int create_temporary_sibling(const std::filesystem::path& target, mode_t mode, std::filesystem::path& temp) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path candidate = target;
        candidate += std::string(TEMPORARY_INFIX) + random_suffix();
        // O_EXCL means an existing file is never reused; a name clash shows up as EEXIST, and up
        // to 100 fresh names are tried.
        const int fd = open_retrying(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
        if (fd >= 0) {
            temp = std::move(candidate);
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

namespace {

void remove_temporaries_beside(const std::filesystem::path& file) {
    // A bare file name has no parent path, so the current directory is scanned instead.
    const std::filesystem::path directory = file.has_parent_path() ? file.parent_path() : ".";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        if (!is_temporary_name_of(file, entry.path().filename().string())) continue;
        std::error_code ignored;
        // is_regular_file follows links, so the symlink check keeps a link that points at a
        // regular file from being removed.
        if (entry.is_regular_file(ignored) && !entry.is_symlink(ignored)) {
            std::filesystem::remove(entry.path(), ignored);
        }
    }
}

}  // namespace

void remove_stale_temporaries(const std::filesystem::path& target) noexcept {
    try {
        remove_temporaries_beside(target);
        // A writer makes its temporary beside the file it replaces, which
        // for a symlink lies in the directory of the file it resolves to.
        if (const std::filesystem::path resolved = replaced_file(target); resolved != target) {
            remove_temporaries_beside(resolved);
        }
    } catch (...) {
        // Leftovers only cost space; never fail an open over them.
    }
}

Result<AtomicFileWriter> AtomicFileWriter::create(const std::filesystem::path& target) {
    const std::filesystem::path resolved = replaced_file(target);
    ReplacedFile replaced;
    if (!probe_target(resolved, replaced)) return Error::io_error("Failed to open file for writing");

    std::filesystem::path temp;
    // The temporary goes beside the resolved file so that the rename stays within one directory,
    // and so one file system.
    const int fd = create_temporary_sibling(resolved, 0666, temp);
    if (fd < 0) return Error::io_error("Failed to open file for writing");
    if (replaced.exists) {
        const struct stat& old = replaced.status;
        // Where allowed (root, or a group we belong to), the owner stays too.
        if (old.st_uid != ::geteuid() || old.st_gid != ::getegid())
            (void)::fchown(fd, old.st_uid, old.st_gid);
        if (::fchmod(fd, old.st_mode & 07777) != 0) {
            ::close(fd);
            ::unlink(temp.c_str());
            return Error::io_error("Failed to open file for writing");
        }
    }
    return AtomicFileWriter(resolved, std::move(temp), fd);
}

AtomicFileWriter::AtomicFileWriter(std::filesystem::path target, std::filesystem::path temp, int fd)
    : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(std::exchange(other.fd_, -1)),
      prepared_(std::exchange(other.prepared_, false)),
      failed_(other.failed_),
      buffer_(std::move(other.buffer_)) {}

AtomicFileWriter& AtomicFileWriter::operator=(AtomicFileWriter&& other) noexcept {
    if (this != &other) {
        // This writer's own temporary is removed before it takes over the other's.
        discard();
        target_ = std::move(other.target_);
        temp_ = std::move(other.temp_);
        fd_ = std::exchange(other.fd_, -1);
        prepared_ = std::exchange(other.prepared_, false);
        failed_ = other.failed_;
        buffer_ = std::move(other.buffer_);
    }
    return *this;
}

AtomicFileWriter::~AtomicFileWriter() { discard(); }

void AtomicFileWriter::discard() noexcept {
    // An open descriptor means the temporary is still being written. Once it is closed, only a
    // prepared one is unlinked; after a rename or keep_temporary() prepared_ is false, so a second
    // call does nothing.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    } else if (!std::exchange(prepared_, false)) {
        return;  // nothing of ours on disk
    }
    ::unlink(temp_.c_str());
}

void AtomicFileWriter::keep_temporary() noexcept { prepared_ = false; }

Result<void> AtomicFileWriter::flush_buffer() {
    // Once failed_ is set, buffered bytes are dropped without being written, and every later call
    // reports the error.
    if (!failed_ && !write_all(fd_, buffer_.data(), buffer_.size())) failed_ = true;
    buffer_.clear();
    if (failed_) return Error::io_error("Failed to write file");
    return {};
}

Result<void> AtomicFileWriter::write(const void* data, std::size_t size) {
    if (fd_ < 0 || failed_) return Error::io_error("Failed to write file");
    // With 900 KiB buffered, a 200 KiB write flushes the 900 KiB first and then buffers the 200
    // KiB; a 2 MiB write flushes and then goes out directly.
    if (buffer_.size() + size > BUFFER_LIMIT) {
        if (auto flushed = flush_buffer(); !flushed) return flushed;
        if (size > BUFFER_LIMIT) {
            if (!write_all(fd_, static_cast<const char*>(data), size)) {
                failed_ = true;
                return Error::io_error("Failed to write file");
            }
            return {};
        }
    }
    buffer_.append(static_cast<const char*>(data), size);
    return {};
}

Result<void> AtomicFileWriter::commit() {
    if (auto prepared = prepare(); !prepared) return prepared;
    auto installed = install();
    // After a successful rename, prepared_ is false and fd_ is -1, so this does nothing; after a
    // failed rename it removes the temporary.
    discard();  // a failed rename leaves nothing behind
    return installed;
}

Result<void> AtomicFileWriter::prepare() {
    // fd_ is -1 once the writer has been prepared, discarded or moved from.
    if (fd_ < 0) return Error::io_error("Failed to write file");
    if (auto flushed = flush_buffer(); !flushed) {
        discard();
        return flushed;
    }
    if (::fsync(fd_) != 0) {
        discard();
        return Error::io_error("Failed to flush file");
    }
    // fd_ is cleared before close so that nothing closes it twice. Because prepared_ is still
    // false, discard() would skip the unlink, so it is done here by hand.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
        ::unlink(temp_.c_str());
        return Error::io_error("Failed to close file");
    }
    prepared_ = true;
    return {};
}

Result<void> AtomicFileWriter::rename_into_place() {
    if (!prepared_) return Error::io_error("Failed to replace file");
    // On failure prepared_ stays set, so the rename can be retried, or discard() removes the
    // temporary.
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return Error::io_error("Failed to replace file");
    prepared_ = false;
    return {};
}

Result<void> AtomicFileWriter::install() {
    if (auto renamed = rename_into_place(); !renamed) return renamed;
    // Without this a power loss could still bring the old file back after
    // success was reported.
    if (!sync_directory(target_.parent_path())) return Error::io_error("Failed to flush directory");
    return {};
}

Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
    // If the write fails, the writer's destructor removes the temporary.
    auto writer = AtomicFileWriter::create(target);
    if (!writer) return std::move(writer).error();
    if (auto written = writer->write(bytes); !written) return written;
    return writer->commit();
}

}  // namespace kez
