// The replaced file operations behind file_operation_cut.hpp. They go to the
// kernel directly: a call back into the C library would find these
// replacements again. The C library's own internal calls (its remove calls
// unlink) bypass them, so remove is replaced as well.

#include "file_operation_cut.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace kez::test {
namespace {

// One process, one thread at a time: the tests arm it in a forked child or
// around a single call.
struct CutState {
    bool armed = false;
    std::uint64_t counted = 0;
    std::uint64_t nth = 0;
    Cut cut = Cut::Kill;
    bool reached = false;
};

struct Journal {
    bool open = false;
    std::vector<std::string> entries;
};

Journal& journal() noexcept {
    static Journal current;
    return current;
}

CutState& state() noexcept {
    static CutState current;
    return current;
}

}  // namespace

void arm_file_operations(std::uint64_t nth, Cut cut) {
    state() = CutState{.armed = true, .counted = 0, .nth = nth, .cut = cut, .reached = false};
}

void disarm_file_operations() noexcept { state().armed = false; }

std::uint64_t file_operations_counted() noexcept { return state().counted; }

bool file_operation_cut_reached() noexcept { return state().reached; }

void start_file_journal() { journal() = Journal{.open = true, .entries = {}}; }

std::vector<std::string> stop_file_journal() {
    journal().open = false;
    return std::exchange(journal().entries, {});
}

}  // namespace kez::test

namespace {

// True when the operation about to run is the cut one and must fail (errno
// is then set); never returns when it must kill.
bool cut_here() noexcept {
    kez::test::CutState& current = kez::test::state();
    if (!current.armed) return false;
    if (++current.counted != current.nth) return false;
    current.reached = true;
    if (current.cut == kez::test::Cut::Kill) {
        ::kill(::getpid(), SIGKILL);
        ::_exit(99);
    }
    errno = EIO;
    return true;
}

int result_of(long returned) noexcept { return static_cast<int>(returned); }

void note_rename(const char* to) {
    if (kez::test::journal().open) kez::test::journal().entries.push_back(std::string("rename ") + to);
}

void note_fsync(int fd) {
    if (!kez::test::journal().open) return;
    struct stat status {};
    if (::syscall(SYS_fstat, fd, &status) != 0 || !S_ISDIR(status.st_mode)) return;
    char path[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const long length = ::syscall(SYS_readlinkat, AT_FDCWD, link.c_str(), path, sizeof path - 1);
    if (length < 0) return;
    kez::test::journal().entries.push_back("fsync " + std::string(path, static_cast<std::size_t>(length)));
}

}  // namespace

extern "C" {

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) noexcept {
    if (cut_here()) return -1;
    note_rename(to);
    return result_of(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
    if (cut_here()) return -1;
    note_rename(to);
    return result_of(::syscall(SYS_renameat, from_dir, from, to_dir, to));
}

int rename(const char* from, const char* to) noexcept {
    if (cut_here()) return -1;
    note_rename(to);
    return result_of(::syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
}

int unlinkat(int dir, const char* path, int flags) noexcept {
    if (cut_here()) return -1;
    return result_of(::syscall(SYS_unlinkat, dir, path, flags));
}

int unlink(const char* path) noexcept {
    if (cut_here()) return -1;
    return result_of(::syscall(SYS_unlinkat, AT_FDCWD, path, 0));
}

int remove(const char* path) noexcept {
    if (cut_here()) return -1;
    // As the C library does: a file, or else an empty directory.
    if (::syscall(SYS_unlinkat, AT_FDCWD, path, 0) == 0) return 0;
    if (errno != EISDIR) return -1;
    return result_of(::syscall(SYS_unlinkat, AT_FDCWD, path, AT_REMOVEDIR));
}

int fsync(int fd) noexcept {
    note_fsync(fd);
    return result_of(::syscall(SYS_fsync, fd));
}

}  // extern "C"
