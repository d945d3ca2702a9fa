// The replaced fstat behind directory_stat_pause.hpp. It goes to the kernel
// directly: a call back into the C library would find this replacement again.

#include "directory_stat_pause.hpp"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace kez::test {
namespace {

// Checked on every fstat of the process, before anything else is touched.
constinit std::atomic<bool> armed{false};

struct PauseState {
    std::mutex mutex;
    std::condition_variable changed;
    std::chrono::milliseconds longest{0};
    bool paused = false;
    bool resumed = false;
    bool returned = false;
};

PauseState& state() {
    static PauseState current;
    return current;
}

// Runs on the thread whose fstat found a directory while armed.
void pause_here() {
    PauseState& current = state();
    std::unique_lock lock(current.mutex);
    current.paused = true;
    current.changed.notify_all();
    current.changed.wait_for(lock, current.longest, [&] { return current.resumed; });
    current.returned = true;
}

}  // namespace

void pause_next_directory_stat(std::chrono::milliseconds longest) {
    PauseState& current = state();
    std::lock_guard lock(current.mutex);
    current.longest = longest;
    current.paused = false;
    current.resumed = false;
    current.returned = false;
    armed.store(true);
}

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
    if (rc == 0 && S_ISDIR(status->st_mode) && kez::test::armed.exchange(false)) kez::test::pause_here();
    return rc;
}
