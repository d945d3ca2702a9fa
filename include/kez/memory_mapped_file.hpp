#pragma once

#include <cstdint>
#include <filesystem>

#include "kez/types/error.hpp"

namespace kez {

// Owns one file descriptor and one memory mapping of that file. A file is
// either created for writing (shared read-write mapping), reopened for writing
// (shared read-write mapping, or read-only where the file or its medium cannot
// be written) or opened for reading (private read-only mapping).
//
// Every block of a writable mapping is allocated on disk before anything is
// stored into it, so a full disk shows up as an IoError and never as SIGBUS
// on a later store through data(). By default that happens when the file is
// created, reopened or grown; with BlockAllocation::OnReserve the file keeps
// its length but holes where nothing was reserved, and the owner calls
// reserve() before every store (a large, mostly empty file then costs only
// the blocks in use).
//
// Move-only; a moved-from object is closed. Every error carries IoError.
enum class BlockAllocation { Upfront, OnReserve };

class MemoryMappedFile {
public:
    MemoryMappedFile() = default;
    MemoryMappedFile(MemoryMappedFile&& other) noexcept;
    MemoryMappedFile& operator=(MemoryMappedFile&& other) noexcept;
    MemoryMappedFile(const MemoryMappedFile&) = delete;
    MemoryMappedFile& operator=(const MemoryMappedFile&) = delete;
    ~MemoryMappedFile();

    // Creates or truncates `path` to exactly `length` bytes (creating missing
    // parent directories) and maps it shared and read-write. A length of 0
    // fails with "Failed to mmap file" after creating the empty file.
    Result<void> open_write(const std::filesystem::path& path, std::uint64_t length,
                            BlockAllocation blocks = BlockAllocation::Upfront);

    // Maps an existing regular file (symlinks followed) private and
    // read-only, marked for sequential reading. An empty file succeeds with
    // nothing mapped. Anything else (FIFO, device, directory) fails with
    // "Failed to open file: <path>", without blocking.
    Result<void> open_read(const std::filesystem::path& path);

    // Maps an existing file shared and read-write without changing its bytes.
    // Where the file or its medium cannot be written (permissions, read-only
    // file system, no space to back its blocks) it is opened as open_read does
    // instead; writable() tells which. An empty file succeeds with nothing
    // mapped and stays growable. Fails as open_read does, or with IoError
    // "Failed to mmap file".
    Result<void> open_existing(const std::filesystem::path& path,
                               BlockAllocation blocks = BlockAllocation::Upfront);

    // Makes sure the bytes [0, end) of a writable mapping have blocks on disk
    // (allocating a bounded step ahead). IoError "Failed to allocate file
    // blocks" when the disk is full or `end` lies past the mapping; nothing
    // may be stored beyond what was reserved then.
    Result<void> reserve(std::uint64_t end);

    // Grows a writable mapping to `new_length` rounded up to 4096 bytes; never
    // shrinks. The base address may change. When the file cannot be extended
    // or remapped the previous mapping stays in place, unchanged: IoError
    // "Cannot resize read-only mapping", "Failed to extend file" or "Failed
    // to remap file after resize".
    Result<void> resize(std::uint64_t new_length);

    // Renames the open file to `new_path` (replacing whatever is there) and
    // syncs the directory, so the new name survives a power loss; path()
    // follows. IoError "Failed to rename file" leaves the old name.
    Result<void> rename_to(const std::filesystem::path& new_path);

    // Flushes a writable mapping synchronously; does nothing otherwise.
    // IoError "Failed to sync mmap".
    Result<void> sync();

    // Flushes (when writable) and unmaps; the descriptor stays open.
    void unmap() noexcept;

    // Unmaps and closes the descriptor; path() and writable() are kept.
    void close() noexcept;
    // Unmaps without flushing and closes the descriptor: for a mapping that
    // this process must not write back (a copy inherited through fork).
    void close_without_flush() noexcept;

    void* data() noexcept { return data_; }
    const void* data() const noexcept { return data_; }
    // File size found when an existing file was opened; 0 after open_write.
    std::uint64_t size() const noexcept { return size_; }
    // Length of the current mapping.
    std::uint64_t mapped_size() const noexcept { return mapped_size_; }
    const std::filesystem::path& path() const noexcept { return path_; }
    bool writable() const noexcept { return writable_; }
    bool is_open() const noexcept { return fd_ >= 0; }

private:
    Result<void> map(std::uint64_t length, bool shared_writable);
    // Opens a regular file (see open_regular_file) and records its size.
    Result<void> open_regular(const std::filesystem::path& path, int flags);
    void take_over(MemoryMappedFile& other) noexcept;

    void* data_ = nullptr;
    std::uint64_t size_ = 0;
    std::uint64_t mapped_size_ = 0;
    std::filesystem::path path_;
    bool writable_ = false;
    bool on_reserve_ = false;
    // Bytes at the start of the file known to have blocks.
    std::uint64_t backed_ = 0;
    int fd_ = -1;
};

}  // namespace kez
