#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "kez/types/error.hpp"

namespace kez {

// Replaces a file atomically: bytes go to a temporary file beside the target,
// every write, the flush and the close are checked, and only then is the
// temporary renamed over the target. Until commit() succeeds the old file is
// untouched; an uncommitted writer removes its temporary file when destroyed.
class AtomicFileWriter {
public:
    // Fails with IoError "Failed to open file for writing" when the temporary
    // file cannot be created.
    static Result<AtomicFileWriter> create(const std::filesystem::path& target);

    AtomicFileWriter(AtomicFileWriter&& other) noexcept;
    AtomicFileWriter& operator=(AtomicFileWriter&& other) noexcept;
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
    ~AtomicFileWriter();

    // Buffered; a failure is remembered and reported by commit() as well.
    Result<void> write(const void* data, std::size_t size);
    Result<void> write(std::string_view bytes) { return write(bytes.data(), bytes.size()); }

    template <class T>
    Result<void> write_value(const T& value) {
        return write(&value, sizeof(T));
    }

    // Flushes, syncs, closes and renames. IoError on any failure, in which
    // case the target keeps its previous contents.
    Result<void> commit();

private:
    AtomicFileWriter(std::filesystem::path target, std::filesystem::path temp, int fd);
    Result<void> flush_buffer();
    void discard() noexcept;

    std::filesystem::path target_;
    std::filesystem::path temp_;
    int fd_ = -1;
    bool failed_ = false;
    std::string buffer_;
};

// Convenience for small files written in one piece.
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace kez
