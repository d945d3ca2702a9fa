#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "kez/types/error.hpp"

namespace kez {

// Replaces a file atomically: bytes go to a temporary file beside the target,
// every write, the flush and the close are checked, and only then is the
// temporary renamed over the target and the directory synced. Until commit()
// succeeds the old file is untouched; an uncommitted writer removes its
// temporary file when destroyed.
//
// Only the bytes change: a symlink is followed and the file it names is
// replaced (in that file's directory), the new file takes the permission
// bits (and, where allowed, the owner) of the file it replaces, and a new
// file gets what creating it with 0666 under the process umask gives.
class AtomicFileWriter {
public:
    // Fails with IoError "Failed to open file for writing" when the target
    // exists but could not be opened for writing (read-only, a directory, not
    // a regular file) or the temporary file cannot be created; the target is
    // left alone.
    static Result<AtomicFileWriter> create(const std::filesystem::path& target);

    AtomicFileWriter(AtomicFileWriter&& other) noexcept;
    AtomicFileWriter& operator=(AtomicFileWriter&& other) noexcept;
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
    ~AtomicFileWriter();

    // Buffered; a failure (IoError "Failed to write file") is remembered and
    // reported by commit() as well.
    Result<void> write(const void* data, std::size_t size);
    Result<void> write(std::string_view bytes) { return write(bytes.data(), bytes.size()); }

    template <class T>
    Result<void> write_value(const T& value) {
        return write(&value, sizeof(T));
    }

    // Flushes, syncs, closes, renames and syncs the directory. IoError "Failed
    // to write file", "Failed to flush file", "Failed to close file" or
    // "Failed to replace file" (the rename) leave the target with its previous
    // contents; "Failed to flush directory" comes after the new contents are
    // in place.
    Result<void> commit();

    // commit() in steps, for a caller that replaces several files together.
    // prepare() flushes, syncs and closes the temporary file, failing (and
    // removing it) as commit() does: the new contents are then complete on
    // disk, beside the untouched target. install() is the rest of commit().
    // A prepared writer destroyed before its rename removes the temporary,
    // unless keep_temporary() handed it over.
    Result<void> prepare();
    Result<void> install();
    // The rename alone: IoError "Failed to replace file" leaves the writer
    // prepared. The directory is not synced.
    Result<void> rename_into_place();
    // Leaves a prepared temporary where it is, for whoever completes the
    // rename later; the writer forgets it.
    void keep_temporary() noexcept;
    // The file that is replaced (symlinks followed) and the temporary file
    // beside it.
    const std::filesystem::path& target() const noexcept { return target_; }
    const std::filesystem::path& temporary() const noexcept { return temp_; }

private:
    AtomicFileWriter(std::filesystem::path target, std::filesystem::path temp, int fd);
    Result<void> flush_buffer();
    void discard() noexcept;

    std::filesystem::path target_;
    std::filesystem::path temp_;
    int fd_ = -1;
    // The temporary is closed, complete and not yet renamed.
    bool prepared_ = false;
    bool failed_ = false;
    std::string buffer_;
};

// Convenience for small files written in one piece; fails as create() and
// commit() do.
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// Creates a new, empty file beside `target` under the name the atomic writer
// gives its temporary files ("<target>.tmp." and six letters or digits),
// opened read-write with `mode` under the process umask. Returns the
// descriptor and sets `temp`, or -1 with errno set.
int create_temporary_sibling(const std::filesystem::path& target, mode_t mode, std::filesystem::path& temp);

// The file that writing `target` replaces: symlinks are followed to the end,
// a dangling one included. Its temporary files lie beside it.
std::filesystem::path replaced_file(const std::filesystem::path& target);

// Whether `name` is the file name that create_temporary_sibling gives a
// temporary of `file`: its file name, ".tmp." and six letters or digits.
bool is_temporary_name_of(const std::filesystem::path& file, std::string_view name);

// Removes the temporary files that a writer interrupted by a crash left
// beside `target` and, when it is a symlink, beside the file it resolves to
// (regular files named as create_temporary_sibling names them). Only safe
// while nobody else writes `target`.
void remove_stale_temporaries(const std::filesystem::path& target) noexcept;

}  // namespace kez
