#include "gil.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace kez::python {
namespace {

// Set once the interpreter is about to finalise; never cleared but in a
// forked child, which is not.
std::atomic<bool> exit_begun{false};
// Threads between their look at exit_begun and holding the interpreter lock.
std::atomic<std::uint64_t> threads_taking_back{0};
// Whether this thread runs the interpreter's exit.
thread_local bool runs_the_exit = false;

[[noreturn]] void wait_for_the_process_to_end() {
    for (;;) ::pause();
}

void forget_the_exit_in_a_child() noexcept {
    // The child's only thread is the one that forked; the parent's threads
    // that were taking the lock back (or had stopped) do not exist here.
    exit_begun.store(false);
    threads_taking_back.store(0);
    runs_the_exit = false;
}

// Asks for the interpreter lock. A finalising interpreter ends every other
// thread that asks by unwinding it. The exit stops this module's threads
// before that, unless its exit functions never ran (a program that cleared
// them): the unwinding would then run the binding's destructors, which
// release Python objects, without the lock. The thread stops here instead,
// holding nothing.
void restore_or_stop(PyThreadState* saved) {
    try {
        PyEval_RestoreThread(saved);
    } catch (abi::__forced_unwind&) {
        threads_taking_back.fetch_sub(1);
        wait_for_the_process_to_end();  // never leaves the handler, so the unwinding is never resumed
    }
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
    restore_or_stop(saved);
    threads_taking_back.fetch_sub(1);
}

void forget_the_exit_in_forked_children() {
    // Before any thread of this module can be inside a call: a child forked
    // while one was would otherwise count it for ever. Registered once,
    // whoever asks first.
    static const bool registered = ::pthread_atfork(nullptr, nullptr, forget_the_exit_in_a_child) == 0;
    (void)registered;
}

namespace {

// Registers the handler as the shared object loads, before the module's
// initialisation, let alone any Python code, can call into it: a fork made
// from then on finds it in place, whatever the import does first.
[[maybe_unused]] const bool fork_handler_in_place_at_load = (forget_the_exit_in_forked_children(), true);

}  // namespace

void park_returning_threads(void (*meanwhile)()) {
    runs_the_exit = true;
    exit_begun.store(true);
    without_gil([meanwhile] {
        meanwhile();
        // Each of them holds the lock for a moment, which is free meanwhile.
        while (threads_taking_back.load() != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    });
}

}  // namespace kez::python
