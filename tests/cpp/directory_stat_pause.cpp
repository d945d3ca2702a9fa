// The replaced fstat behind directory_stat_pause.hpp. It goes to the kernel
// directly: a call back into the C library would find this replacement again.

#include "directory_stat_pause.hpp"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kez::test {
namespace {

// Checked on every fstat of the process, before anything else is touched.
constinit std::atomic<bool> armed{false};
constinit std::atomic<bool> slowing{false};

struct PauseState {
    std::mutex mutex;
    std::condition_variable changed;
    std::chrono::milliseconds longest{0};
    bool paused = false;
    bool resumed = false;
    bool returned = false;
    // The slowed-down directory.
    dev_t device = 0;
    ino_t inode = 0;
    std::chrono::milliseconds each{0};
    int held_at = 0;
    int seen = 0;
};

PauseState& state() {
    static PauseState current;
    return current;
}

void arm_pause(PauseState& current, std::chrono::milliseconds longest) {
    current.longest = longest;
    current.paused = false;
    current.resumed = false;
    current.returned = false;
}

void pause_here(PauseState& current, std::unique_lock<std::mutex>& lock) {
    current.paused = true;
    current.changed.notify_all();
    current.changed.wait_for(lock, current.longest, [&] { return current.resumed; });
    current.returned = true;
}

// Runs on the thread whose fstat found a directory while armed.
void pause_here() {
    PauseState& current = state();
    std::unique_lock lock(current.mutex);
    pause_here(current, lock);
}

void slow_down_if_slowed(const struct stat& status) {
    PauseState& current = state();
    std::unique_lock lock(current.mutex);
    if (status.st_dev != current.device || status.st_ino != current.inode) return;
    if (++current.seen == current.held_at) return pause_here(current, lock);
    lock.unlock();
    std::this_thread::sleep_for(current.each);
}

}  // namespace

void pause_next_directory_stat(std::chrono::milliseconds longest) {
    PauseState& current = state();
    std::lock_guard lock(current.mutex);
    arm_pause(current, longest);
    armed.store(true);
}

void slow_down_stats_of(const std::filesystem::path& directory, std::chrono::milliseconds each, int held_at,
                        std::chrono::milliseconds longest) {
    struct stat status {};
    if (::stat(directory.c_str(), &status) != 0) throw std::runtime_error("no directory to slow down");
    PauseState& current = state();
    std::lock_guard lock(current.mutex);
    arm_pause(current, longest);
    current.device = status.st_dev;
    current.inode = status.st_ino;
    current.each = each;
    current.held_at = held_at;
    current.seen = 0;
    slowing.store(true);
}

int stats_of_slowed_directory() {
    PauseState& current = state();
    std::lock_guard lock(current.mutex);
    return current.seen;
}

void stop_slowing_stats() { slowing.store(false); }

bool wait_until_directory_stat_paused(std::chrono::milliseconds timeout) {
    PauseState& current = state();
    std::unique_lock lock(current.mutex);
    return current.changed.wait_for(lock, timeout, [&] { return current.paused; });
}

bool directory_stat_still_paused() {
    PauseState& current = state();
    std::lock_guard lock(current.mutex);
    return current.paused && !current.returned;
}

void resume_directory_stat() {
    PauseState& current = state();
    std::lock_guard lock(current.mutex);
    current.resumed = true;
    current.changed.notify_all();
}

}  // namespace kez::test

extern "C" int fstat(int fd, struct stat* status) noexcept {
    const int rc = static_cast<int>(::syscall(SYS_fstat, fd, status));
    if (rc != 0 || !S_ISDIR(status->st_mode)) return rc;
    if (kez::test::armed.exchange(false)) {
        kez::test::pause_here();
    } else if (kez::test::slowing.load()) {
        kez::test::slow_down_if_slowed(*status);
    }
    return rc;
}
