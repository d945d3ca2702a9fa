#include "io/directory_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

// A descriptor that an opening has opened and not yet registered in `held`
// or closed; on the opening's stack, so that registering it allocates
// nothing.
struct InFlightDescriptor {
    int fd = -1;
    InFlightDescriptor* next = nullptr;
};

void hold_for_fork() noexcept;
void count_the_fork() noexcept;
void forget_inherited_locks() noexcept;

struct Registry {
    Registry() noexcept {
        (void)run_around_every_fork(
            {.before = hold_for_fork, .in_parent = count_the_fork, .in_child = forget_inherited_locks});
    }

    std::mutex mutex;
    // Notified whenever a directory stops settling.
    std::condition_variable settled;
    std::map<DirectoryIdentity, HeldDirectory> held;
    // Descriptors that openings have opened and not yet registered in `held`
    // or closed: a child closes its copies of these too.
    InFlightDescriptor* in_flight = nullptr;

    void add_in_flight(InFlightDescriptor& descriptor) noexcept {
        descriptor.next = in_flight;
        in_flight = &descriptor;
    }

    void remove_in_flight(const InFlightDescriptor& descriptor) noexcept {
        InFlightDescriptor** link = &in_flight;
        while (*link != &descriptor) link = &(*link)->next;
        *link = descriptor.next;
    }
    // Forks this process has made, counted once each child exists. An
    // opening whose descriptor was not registered yet when one happened
    // cannot know whether that child copied it.
    std::uint64_t forks = 0;
};

// Made on first use and never destroyed: a database released during process
// exit may still need it.
Registry& registry() noexcept {
    static NeverDestroyed<Registry> made;
    return *made;
}

// Made when the library loads (see NeverDestroyed), with the fork hooks.
[[maybe_unused]] const Registry& registry_made_at_load = registry();

// A child made by fork shares the parent's lock through the descriptors it
// inherits; it must not count as a holder, or two processes would write. Its
// copies are closed (the parent's lock stays), so the child has to take the
// lock like any other process, which fails while the parent holds it.
void forget_inherited_locks() noexcept {
    Registry& shared = registry();
    for (const auto& [key, directory] : shared.held) ::close(directory.fd);
    shared.held.clear();
    for (const InFlightDescriptor* copy = shared.in_flight; copy != nullptr; copy = copy->next) {
        ::close(copy->fd);
    }
    shared.in_flight = nullptr;
    // The parent's waiters did not come along, and a condition variable that
    // still counted them could keep the child's own notifications waiting.
    std::construct_at(&shared.settled);
    // The forking thread held the mutex (hold_for_fork), and is ours now.
    shared.mutex.unlock();
}

void hold_for_fork() noexcept { registry().mutex.lock(); }
void count_the_fork() noexcept {
    Registry& shared = registry();
    ++shared.forks;
    shared.mutex.unlock();
}

// How many forks an opening lets overtake it before it holds forks off. Each
// costs it one open of the directory, so a process that forks more often than
// that open takes (a slow mount, a pool of short-lived workers) would keep
// the opening from ever finishing; a fork, for its part, then waits for at
// most one open of that directory, and only from an opening that has already
// given way to this many.
constexpr int FORKS_AN_OPENING_GIVES_WAY_TO = 2;

// How long forks wait for the open they are held off for: as long as the
// slower of the opening's earlier opens, twice over, but never less than a
// busy scheduler may stretch a quick one. A directory that takes longer than
// that has stopped answering as it did (a mount that hangs), and a fork must
// not wait on it: the forks go on, and a child forked from then until the
// descriptor is registered may keep a copy of it.
constexpr auto FORKS_WAIT_AT_LEAST = std::chrono::milliseconds(100);
constexpr int FORKS_WAIT_FOR_SLOWEST_OPEN_TIMES = 2;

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
    using Clock = std::chrono::steady_clock;
    Registry& shared = registry();
    Clock::duration slowest_open{};
    // Ends by the third round: forks are held off there, so none overtakes it.
    for (int overtaken = 0;; ++overtaken) {
        const bool forks_wait = overtaken == FORKS_AN_OPENING_GIVES_WAY_TO;
        const Clock::time_point started = Clock::now();
        std::optional<ForksHeldOff> forks_held_off;
        if (forks_wait) {
            forks_held_off.emplace(started +
                                   std::max<Clock::duration>(FORKS_WAIT_FOR_SLOWEST_OPEN_TIMES * slowest_open,
                                                             FORKS_WAIT_AT_LEAST));
        }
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
        slowest_open = std::max(slowest_open, Clock::now() - started);
        const DirectoryIdentity key{status.st_dev, status.st_ino};

        guard.lock();
        if (!forks_wait && shared.forks != forks_before) {
            // A child made since the open may hold a copy of the descriptor
            // that its fork handler did not know to close; the lock taken on
            // it would be the child's too, for its whole life.
            guard.unlock();
            ::close(fd);
            continue;
        }
        // Every later child closes its copy; forks need wait no longer.
        InFlightDescriptor in_flight{fd};
        shared.add_in_flight(in_flight);
        guard.unlock();
        forks_held_off.reset();

        guard.lock();
        shared.settled.wait(guard, [&] {
            const auto found = shared.held.find(key);
            return found == shared.held.end() || !found->second.settling;
        });
        shared.remove_in_flight(in_flight);
        if (const auto found = shared.held.find(key); found != shared.held.end()) {
            ++found->second.holders;
            guard.unlock();
            ::close(fd);  // never locked: nothing rides on it
            return DirectoryLock(key);
        }
        shared.held.emplace(key, HeldDirectory{fd});
        guard.unlock();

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
    Registry& shared = registry();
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
