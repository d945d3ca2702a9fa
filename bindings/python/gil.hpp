#pragma once

// Running C++ work without the interpreter lock, so that Python threads
// calling into the library run at once (the library orders them with its own
// locks).

#include <pybind11/pybind11.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace kez::python {

// Takes the interpreter lock back after work done without it. Once the
// interpreter is about to finalise (see park_returning_threads), a thread
// other than the one that runs the exit never takes it again: the
// interpreter it would take it from is torn down and then freed, and asking
// for the lock of a finalising interpreter ends the thread by unwinding it.
// Such a thread (a daemon thread that was inside a call) waits here instead,
// holding nothing, until the process ends. Until then every thread takes the
// lock back as usual, so exit functions may wait for threads that use a
// database. The thread that runs the exit goes on as before, so code that
// runs during teardown (a __del__, a weakref callback) works.
void take_back_gil(PyThreadState* saved);

// Runs `work` without the interpreter lock and returns its answer. `work` may
// read only C++ values that no Python thread can change meanwhile: converted
// arguments and copies made beforehand, never a record that belongs to a
// Python object. Its answer becomes a Python object after this returns. The
// lock is taken back in ordinary code, never in a destructor, and an
// exception from `work` passes on once it is held.
template <class Work>
auto without_gil(Work&& work) {
    using Answer = std::invoke_result_t<Work&>;
    std::exception_ptr failure;
    PyThreadState* const saved = PyEval_SaveThread();
    if constexpr (std::is_void_v<Answer>) {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        take_back_gil(saved);
        if (failure) std::rethrow_exception(failure);
    } else {
        std::optional<Answer> answer;
        try {
            answer.emplace(work());
        } catch (...) {
            failure = std::current_exception();
        }
        take_back_gil(saved);
        if (failure) std::rethrow_exception(failure);
        return std::move(*answer);
    }
}

// Called with the interpreter lock by the thread that runs the interpreter's
// exit, once the exit functions have all run and before finalisation begins:
// from now on every other thread that returns from work without the lock
// waits in take_back_gil. Runs `meanwhile` without the lock, and returns,
// holding it again, only once no thread is left between having seen that
// the exit had not begun and holding the lock, so that none is still asking
// for it once finalisation begins.
void park_returning_threads(void (*meanwhile)());

// Makes sure a child made by fork starts as one that has not begun to exit
// and has no thread of its parent's left, whatever they were doing at the
// fork. Registers its fork handler at the first call, which this module
// makes as its shared object loads; later calls (the import makes one) do
// nothing.
void forget_the_exit_in_forked_children();

}  // namespace kez::python
