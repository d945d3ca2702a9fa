#include "gil.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace kez::python {
namespace {

// Set once the interpreter begins to exit; never cleared but in a forked
// child, which has not begun to exit.
std::atomic<bool> exit_begun{false};
// Threads between their look at exit_begun and holding the interpreter lock.
std::atomic<std::uint64_t> threads_taking_back{0};
// Whether this thread runs the interpreter's exit.
thread_local bool runs_the_exit = false;

[[noreturn]] void wait_for_the_process_to_end() {
    for (;;) ::pause();
}

void forget_the_exit_in_a_child() {
    // The child's only thread is the one that forked; the parent's threads
    // that were taking the lock back do not exist here.
    exit_begun.store(false);
    threads_taking_back.store(0);
    runs_the_exit = false;
}

}  // namespace

void take_back_gil(PyThreadState* saved) {
    if (runs_the_exit) {
        PyEval_RestoreThread(saved);
        return;
    }
    // Counted before the look (both sequentially consistent): the exiting
    // thread either sees this thread counted and waits until it holds the
    // lock, or this thread sees the exit and never asks for it.
    threads_taking_back.fetch_add(1);
    if (exit_begun.load()) {
        threads_taking_back.fetch_sub(1);
        wait_for_the_process_to_end();
    }
    PyEval_RestoreThread(saved);
    threads_taking_back.fetch_sub(1);
}

void park_returning_threads(void (*meanwhile)()) {
    static const bool fork_handled = ::pthread_atfork(nullptr, nullptr, forget_the_exit_in_a_child) == 0;
    (void)fork_handled;
    runs_the_exit = true;
    exit_begun.store(true);
    without_gil([meanwhile] {
        meanwhile();
        // Each of them holds the lock for a moment, which is free meanwhile.
        while (threads_taking_back.load() != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    });
}

}  // namespace kez::python
