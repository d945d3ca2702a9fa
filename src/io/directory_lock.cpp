#include "io/directory_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/never_destroyed.hpp"
#include "io/fd_io.hpp"
#include "io/process_forks.hpp"
#include "io/process_generation.hpp"

namespace kez {
namespace {

// flock belongs to an open file description, so a second descriptor opened by
// this same process would be refused like another process. Every holder in
// the process therefore shares one descriptor per directory, counted here.
//
// No system call that may wait on a file system runs under the registry's
// mutex: fork, and every opening and release of any directory, take it. A
// directory whose lock is being taken or dropped is `settling` meanwhile, and
// only openings of that same directory wait for it.
struct HeldDirectory {
    int fd = -1;
    std::size_t holders = 0;
    bool settling = true;
};

struct Registry {
    std::mutex mutex;
    // Notified whenever a directory stops settling.
    std::condition_variable settled;
    std::map<DirectoryIdentity, HeldDirectory> held;
    // Forks this process has made, counted once each child exists. An
    // opening whose descriptor was not registered yet when one happened
    // cannot know whether that child copied it.
    std::uint64_t forks = 0;
};

// Never destroyed: a database released during process exit may still need it.
NeverDestroyed<Registry> registry;

// A child made by fork shares the parent's lock through the descriptors it
// inherits; it must not count as a holder, or two processes would write. Its
// copies are closed (the parent's lock stays), so the child has to take the
// lock like any other process, which fails while the parent holds it.
void forget_inherited_locks() noexcept {
    for (const auto& [key, directory] : registry->held) ::close(directory.fd);
    registry->held.clear();
    // The parent's waiters did not come along, and a condition variable that
    // still counted them could keep the child's own notifications waiting.
    std::construct_at(&registry->settled);
    // The forking thread held the mutex (hold_for_fork), and is ours now.
    registry->mutex.unlock();
}

void hold_for_fork() noexcept { registry->mutex.lock(); }
void count_the_fork() noexcept {
    ++registry->forks;
    registry->mutex.unlock();
}

[[maybe_unused]] const bool forgotten_in_every_child = run_around_every_fork(
    {.before = hold_for_fork, .in_parent = count_the_fork, .in_child = forget_inherited_locks});

// How many forks an opening lets overtake it before it holds forks off. Each
// costs it one open of the directory, so a process that forks more often than
// that open takes (a slow mount, a pool of short-lived workers) would keep
// the opening from ever finishing; a fork, for its part, then waits for at
// most one open of that directory, and only from an opening that has already
// given way to this many.
constexpr int FORKS_AN_OPENING_GIVES_WAY_TO = 2;

// 0 once `fd` holds the lock, or the errno that refused it.
int lock_exclusively(int fd) noexcept {
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

}  // namespace

Result<DirectoryLock> DirectoryLock::acquire(const std::filesystem::path& directory) {
    Registry& shared = *registry;
    // Ends by the third round: forks are held off there, so none overtakes it.
    for (int overtaken = 0;; ++overtaken) {
        std::optional<ForksHeldOff> forks_held_off;
        if (overtaken == FORKS_AN_OPENING_GIVES_WAY_TO) forks_held_off.emplace();
        std::unique_lock guard(shared.mutex);
        const std::uint64_t forks_before = shared.forks;
        guard.unlock();

        const int fd = open_retrying(directory.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) return Error::io_error("Failed to open database directory");
        struct stat status {};
        if (::fstat(fd, &status) != 0) {
            ::close(fd);
            return Error::io_error("Failed to open database directory");
        }
        const DirectoryIdentity key{status.st_dev, status.st_ino};

        guard.lock();
        shared.settled.wait(guard, [&] {
            const auto found = shared.held.find(key);
            return found == shared.held.end() || !found->second.settling;
        });
        if (const auto found = shared.held.find(key); found != shared.held.end()) {
            ++found->second.holders;
            guard.unlock();
            ::close(fd);  // never locked: nothing rides on it
            return DirectoryLock(key);
        }
        if (shared.forks != forks_before) {
            // A child made since the opening may hold a copy of the
            // descriptor that its fork handler did not know to close; the
            // lock taken on it would be the child's too, for its whole life.
            guard.unlock();
            ::close(fd);
            continue;
        }
        // Registered from here on, so that every later child closes its copy.
        shared.held.emplace(key, HeldDirectory{fd});
        guard.unlock();
        // Taking the lock may wait on the file system too; forks need not.
        forks_held_off.reset();

        const int refused = lock_exclusively(fd);

        guard.lock();
        const auto entry = shared.held.find(key);
        if (refused == 0) {
            entry->second.holders = 1;
            entry->second.settling = false;
            shared.settled.notify_all();
            return DirectoryLock(key);
        }
        shared.held.erase(entry);
        shared.settled.notify_all();
        guard.unlock();
        ::close(fd);
        if (refused == EWOULDBLOCK) return Error::io_error("Database is locked by another process");
        return Error::io_error("Failed to lock database directory");
    }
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
    Registry& shared = *registry;
    std::unique_lock guard(shared.mutex);
    const auto found = shared.held.find(directory_);
    if (found == shared.held.end() || --found->second.holders > 0) return;
    found->second.settling = true;
    const int fd = found->second.fd;
    guard.unlock();

    // The lock itself goes, not only this descriptor: a child that still
    // holds a copy (its fork handler not run yet, or made by posix_spawn or
    // vfork, which run none) would otherwise keep the directory locked.
    (void)::flock(fd, LOCK_UN);

    guard.lock();
    shared.held.erase(directory_);
    shared.settled.notify_all();
    guard.unlock();
    // Closed only once unregistered: a child's handler must never close a
    // descriptor number that this process has since given to another file.
    ::close(fd);
}

}  // namespace kez
