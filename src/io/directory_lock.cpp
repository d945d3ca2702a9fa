#include "io/directory_lock.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "io/fd_io.hpp"
#include "io/process_generation.hpp"

namespace kez {
namespace {

// flock belongs to an open file description, so a second descriptor opened by
// this same process would be refused like another process. Every holder in
// the process therefore shares one descriptor per directory, counted here.
struct HeldDirectory {
    int fd = -1;
    std::size_t holders = 0;
};

struct Registry {
    std::mutex mutex;
    std::map<DirectoryIdentity, HeldDirectory> held;
};

Registry* shared_registry = nullptr;

// A child made by fork shares the parent's lock through the descriptors it
// inherits; it must not count as a holder, or two processes would write. Its
// copies are closed (the parent's lock stays), so the child has to take the
// lock like any other process, which fails while the parent holds it.
void forget_inherited_locks() noexcept {
    for (const auto& [key, directory] : shared_registry->held) ::close(directory.fd);
    shared_registry->held.clear();
    // The mutex was held by the forking thread (see below), and is ours now.
    shared_registry->mutex.unlock();
}

// Never destroyed: a database released during process exit may still need it.
Registry& registry() {
    static Registry* const instance = [] {
        shared_registry = new Registry;
        ::pthread_atfork([] { shared_registry->mutex.lock(); }, [] { shared_registry->mutex.unlock(); },
                         forget_inherited_locks);
        return shared_registry;
    }();
    return *instance;
}

}  // namespace

Result<DirectoryLock> DirectoryLock::acquire(const std::filesystem::path& directory) {
    // The mutex covers the descriptor from its opening on: fork waits for it
    // (see registry), so a child made by another thread finds the descriptor
    // either registered, and closes its copy, or not yet opened or closed
    // again. A copy made in between would share the lock taken below, and
    // keep the directory locked against this process for the child's life.
    Registry& shared = registry();
    std::lock_guard guard(shared.mutex);
    const int fd = open_retrying(directory.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return Error::io_error("Failed to open database directory");
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        ::close(fd);
        return Error::io_error("Failed to open database directory");
    }
    const DirectoryIdentity key{status.st_dev, status.st_ino};
    if (const auto found = shared.held.find(key); found != shared.held.end()) {
        ::close(fd);
        ++found->second.holders;
        return DirectoryLock(key);
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return Error::io_error("Database is locked by another process");
        return Error::io_error("Failed to lock database directory");
    }
    shared.held.emplace(key, HeldDirectory{fd, 1});
    return DirectoryLock(key);
}

DirectoryLock::DirectoryLock(DirectoryIdentity directory) noexcept
    : directory_(directory), owner_(process_generation()), held_(true) {}

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept
    : directory_(other.directory_), owner_(other.owner_), held_(std::exchange(other.held_, false)) {}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
    if (this != &other) {
        release();
        directory_ = other.directory_;
        owner_ = other.owner_;
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

DirectoryLock::~DirectoryLock() { release(); }

void DirectoryLock::release() noexcept {
    if (!std::exchange(held_, false)) return;
    // The fork already closed a child's copies (see forget_inherited_locks).
    if (owner_ != process_generation()) return;
    Registry& shared = registry();
    std::lock_guard guard(shared.mutex);
    const auto found = shared.held.find(directory_);
    if (found == shared.held.end() || --found->second.holders > 0) return;
    ::close(found->second.fd);  // closing the last descriptor drops the flock
    shared.held.erase(found);
}

}  // namespace kez
