#pragma once

// A forked child that only waits to be let go, holding whatever it inherited.
// The parent may have other threads at the fork, so the child keeps to
// async-signal-safe calls; its alarm ends it should the parent never let it
// go.

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace kez::testing {

class WaitingChild {
public:
    enum class Fork {
        // fork(), which runs the handlers registered with pthread_atfork.
        WithHandlers,
        // The bare system call, which runs none, as posix_spawn and vfork
        // children do not: the child keeps every descriptor it inherited.
        WithoutHandlers,
    };

    explicit WaitingChild(Fork how = Fork::WithHandlers) {
        if (::pipe(go_) != 0) throw std::runtime_error("pipe failed");
        pid_ = how == Fork::WithHandlers ? ::fork() : static_cast<pid_t>(::syscall(SYS_fork));
        if (pid_ == 0) {
            ::alarm(20);
            ::close(go_[1]);
            char byte = 0;
            ::_exit(::read(go_[0], &byte, 1) == 1 ? 0 : 1);
        }
        ::close(go_[0]);
    }
    WaitingChild(const WaitingChild&) = delete;
    WaitingChild& operator=(const WaitingChild&) = delete;
    ~WaitingChild() { (void)let_go(); }

    bool forked() const { return pid_ > 0; }

    // Lets the child end and reaps it; true when it ended as told.
    bool let_go() {
        if (pid_ <= 0) return false;
        (void)!::write(go_[1], "x", 1);
        ::close(go_[1]);
        int status = 0;
        const bool reaped = ::waitpid(pid_, &status, 0) == pid_;
        pid_ = -1;
        return reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    int go_[2] = {-1, -1};
    pid_t pid_ = -1;
};

}  // namespace kez::testing
