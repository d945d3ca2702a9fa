// The replaced fstat and flock behind directory_stat_pause.hpp. They go to
// the kernel directly: a call back into the C library would find these
// replacements again.

#include "directory_stat_pause.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kez::test {
namespace {

// Checked on every call of the process, before anything else is touched.
constinit std::atomic<bool> stat_armed{false};
// Armed by pause_next_directory_flock and cleared by the first directory flock that takes it.
constinit std::atomic<bool> flock_armed{false};
// Set by slow_down_stats_of and cleared by stop_slowing_stats. An armed stat pause is checked
// before it.
constinit std::atomic<bool> slowing{false};

// One call held until the test lets it go (or its longest hold passes).
struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    std::chrono::milliseconds longest{0};
    bool paused = false;
    bool resumed = false;
    bool returned = false;

    // Resets all three flags so that a new pause starts clean. Callers hold mutex while calling it
    // and set their armed flag afterwards.
    void arm(std::chrono::milliseconds longest_hold) {
        longest = longest_hold;
        paused = false;
        resumed = false;
        returned = false;
    }

    // On the held thread, with `mutex` held.
    void hold(std::unique_lock<std::mutex>& lock) {
        paused = true;
        changed.notify_all();
        // Waits until resume() or until longest passes, whichever comes first. returned is set
        // either way, so still_paused turns false after a timeout too.
        changed.wait_for(lock, longest, [&] { return resumed; });
        returned = true;
    }

    bool wait_until_paused(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return paused; });
    }

    bool still_paused() {
        std::lock_guard lock(mutex);
        // True only between the pause and the held call's return.
        return paused && !returned;
    }

    void resume() {
        std::lock_guard lock(mutex);
        resumed = true;
        changed.notify_all();
    }
};

// The fstat hold, and the slowed-down directory under the same mutex.
struct StatState : Hold {
    // The slowed directory is identified by device and inode.
    dev_t device = 0;
    ino_t inode = 0;
    std::chrono::milliseconds each{0};
    // The count of matching calls at which the call is held instead of slept. A value of 0 never
    // matches, because seen is incremented before the comparison.
    int held_at = 0;
    int seen = 0;
};

// Function-local statics, so the state is built on first use.
StatState& stat_state() {
    static StatState current;
    return current;
}

Hold& flock_hold() {
    static Hold current;
    return current;
}

void hold_here(Hold& hold) {
    std::unique_lock lock(hold.mutex);
    hold.hold(lock);
}

void slow_down_if_slowed(const struct stat& status) {
    StatState& current = stat_state();
    std::unique_lock lock(current.mutex);
    if (status.st_dev != current.device || status.st_ino != current.inode) return;
    // Example: with held_at 3, the first two matching calls each sleep and the third is held
    // instead.
    if (++current.seen == current.held_at) return current.hold(lock);
    // Unlocked before sleeping so that other fstat calls and stats_of_slowed_directory do not wait
    // behind the sleep.
    lock.unlock();
    std::this_thread::sleep_for(current.each);
}

bool is_directory(int fd) {
    struct stat status {};
    return ::syscall(SYS_fstat, fd, &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

void pause_next_directory_stat(std::chrono::milliseconds longest) {
    StatState& current = stat_state();
    std::lock_guard lock(current.mutex);
    current.arm(longest);
    stat_armed.store(true);
}

void slow_down_stats_of(const std::filesystem::path& directory, std::chrono::milliseconds each, int held_at,
                        std::chrono::milliseconds longest) {
    struct stat status {};
    // The device and inode are looked up once here; throws if the path cannot be stat'd.
    if (::stat(directory.c_str(), &status) != 0) throw std::runtime_error("no directory to slow down");
    StatState& current = stat_state();
    std::lock_guard lock(current.mutex);
    current.arm(longest);
    current.device = status.st_dev;
    current.inode = status.st_ino;
    current.each = each;
    current.held_at = held_at;
    current.seen = 0;
    slowing.store(true);
}

int stats_of_slowed_directory() {
    StatState& current = stat_state();
    std::lock_guard lock(current.mutex);
    return current.seen;
}

void stop_slowing_stats() { slowing.store(false); }

bool wait_until_directory_stat_paused(std::chrono::milliseconds timeout) {
    return stat_state().wait_until_paused(timeout);
}
bool directory_stat_still_paused() { return stat_state().still_paused(); }
void resume_directory_stat() { stat_state().resume(); }

void pause_next_directory_flock(std::chrono::milliseconds longest) {
    Hold& current = flock_hold();
    std::lock_guard lock(current.mutex);
    current.arm(longest);
    flock_armed.store(true);
}
bool wait_until_directory_flock_paused(std::chrono::milliseconds timeout) {
    return flock_hold().wait_until_paused(timeout);
}
bool directory_flock_still_paused() { return flock_hold().still_paused(); }
void resume_directory_flock() { flock_hold().resume(); }

}  // namespace kez::test

extern "C" int fstat(int fd, struct stat* status) noexcept {
    const int rc = static_cast<int>(::syscall(SYS_fstat, fd, status));
    // Failures and non-directories return untouched, so only a successful fstat of a directory can
    // be paused or slowed.
    if (rc != 0 || !S_ISDIR(status->st_mode)) return rc;
    // The exchange lets exactly one caller take the armed pause; the others fall through to the
    // slowing check.
    if (kez::test::stat_armed.exchange(false)) {
        kez::test::hold_here(kez::test::stat_state());
    } else if (kez::test::slowing.load()) {
        kez::test::slow_down_if_slowed(*status);
    }
    return rc;
}

extern "C" int flock(int fd, int operation) noexcept {
    const int rc = static_cast<int>(::syscall(SYS_flock, fd, operation));
    // The syscall's errno is saved because the directory check and the hold may overwrite it, then
    // restored before returning.
    const int answer = errno;
    // The load skips the directory check cheaply when unarmed. The exchange makes only one of
    // several racing directory calls be held.
    if (kez::test::flock_armed.load() && kez::test::is_directory(fd) &&
        kez::test::flock_armed.exchange(false)) {
        // The lock operation has already taken effect while the thread is held here.
        kez::test::hold_here(kez::test::flock_hold());
    }
    errno = answer;
    return rc;
}
