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

// Takes the interpreter lock back after work done without it. While the
// interpreter finalises, it ends a thread that asks for the lock by unwinding
// it, and unwinding out of a non-throwing frame aborts the whole process,
// skipping what its exit still had to do. A thread that returns from C++ work
// then (a daemon thread that was inside a call when the interpreter exited)
// waits here instead, holding nothing, until the process ends.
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

}  // namespace kez::python
