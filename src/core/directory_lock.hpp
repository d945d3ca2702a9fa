#pragma once

#include <sys/types.h>

#include <filesystem>

#include "kez/types/error.hpp"

namespace kez {

// An exclusive advisory lock (flock) on a directory, shared by every holder in
// this process and refused to every other process. The lock lives on a
// descriptor of the directory itself, so no file is ever created for it; it
// is released when the last holder in this process lets go.
//
// Move-only; a default-constructed or moved-from lock holds nothing.
class DirectoryLock {
public:
    // IoError "Database is locked by another process" when another process
    // holds the lock; IoError "Failed to open database directory" when the
    // directory cannot be opened.
    static Result<DirectoryLock> acquire(const std::filesystem::path& directory);

    DirectoryLock() = default;
    DirectoryLock(DirectoryLock&& other) noexcept;
    DirectoryLock& operator=(DirectoryLock&& other) noexcept;
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    ~DirectoryLock();

    bool held() const noexcept { return held_; }
    // True when this holder took the lock, rather than joining a holder of
    // this process: no writer of this process can be at work in the
    // directory then.
    bool first_holder() const noexcept { return first_; }

private:
    DirectoryLock(dev_t device, ino_t inode, bool first) noexcept
        : device_(device), inode_(inode), held_(true), first_(first) {}
    void release() noexcept;

    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool held_ = false;
    bool first_ = false;
};

}  // namespace kez
