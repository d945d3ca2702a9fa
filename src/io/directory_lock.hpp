#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>

#include "kez/types/error.hpp"

namespace kez {

// A directory as the file system knows it, whatever path reached it.
struct DirectoryIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    auto operator<=>(const DirectoryIdentity&) const = default;
};

// An exclusive advisory lock (flock) on a directory, shared by every holder in
// this process and refused to every other process. The lock lives on a
// descriptor of the directory itself, so no file is ever created for it; it
// is released when the last holder in this process lets go, whatever copies
// of its descriptor a child still has. Sharing lets a database that opens a
// directory again take over from the earlier handle without the lock ever
// being free for another process in between.
//
// Only openings of the same directory wait for one another: a directory slow
// to open or to lock holds up no opening or release of another. Nor does it
// hold up forks for long: an opening that forks have overtaken twice (each
// costs it an open of the directory) opens it once more with forks held
// off, so that a process forking without pause cannot starve it. A fork then
// waits for that one open of the directory, and for no longer than twice the
// slower of the opening's earlier opens (at least 100 ms); past that it goes
// on, and the child it makes before the descriptor is registered keeps a
// copy of it (the directory stays locked while such a child outlives a
// killed parent). A fork never waits for another call's flock.
//
// A forked child's copy of a lock is not a holder: releasing it does nothing,
// so it can never drop a lock that the child has since taken itself.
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
    // The locked directory; meaningless unless held().
    DirectoryIdentity identity() const noexcept { return directory_; }

private:
    explicit DirectoryLock(DirectoryIdentity directory) noexcept;
    void release() noexcept;

    DirectoryIdentity directory_;
    // The process that took the lock (see process_generation).
    std::uint64_t owner_ = 0;
    bool held_ = false;
};

}  // namespace kez
