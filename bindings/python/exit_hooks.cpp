#include "exit_hooks.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "gil.hpp"
#include "kez/vector_database.hpp"

namespace py = pybind11;

namespace kez::python {
namespace {

// After finalisation: no interpreter is left, and no thread but this one
// will ever hold its lock again.
void close_after_teardown() { close_all_databases(); }

// A module of sys, or an empty handle. Never an import: code that runs
// during teardown opens databases too, and imports fail by then.
py::object sys_attribute(const char* name) {
    return py::reinterpret_borrow<py::object>(PySys_GetObject(name));
}

// An imported module, or None.
py::object imported(const char* name) {
    const py::object modules = sys_attribute("modules");
    if (!modules || !py::isinstance<py::dict>(modules)) return py::none();
    return py::reinterpret_borrow<py::dict>(modules).attr("get")(name);
}

// A spawned worker is a fresh interpreter whose exit runs as any other's.
bool spawned_worker() {
    const py::object argv = sys_attribute("orig_argv");
    if (!argv || !py::isinstance<py::list>(argv)) return false;
    for (const py::handle argument : py::reinterpret_borrow<py::list>(argv)) {
        if (py::isinstance<py::str>(argument) && argument.cast<std::string>() == "--multiprocessing-fork") {
            return true;
        }
    }
    return false;
}

// The binding library looks NumPy's interface up at its first array, by an
// import, which no longer works once teardown has begun: it is looked up
// now, while it still does, when the program uses NumPy at all.
void look_numpy_up_while_imports_work() {
    if (!imported("numpy").is_none()) (void)py::array_t<float>(0);
}

// Whether the interpreter's exit functions are running in this process; read
// and written holding the interpreter lock.
bool exit_functions_running = false;

// The exit functions run last-registered first, so those registered before
// this module was imported (a library's hook, weakref.finalize's) run after
// this one, and they may wait for threads that use a database: this one only
// notes that the exit has begun.
void note_exit_functions(const py::object& /*after_them*/) {
    // A call from Python code (atexit._run_exitfuncs by hand) is no exit.
    if (PyEval_GetFrame() == nullptr) exit_functions_running = true;
}

// Once every exit function has run, the interpreter releases their
// arguments, this module's marker among them, and then begins to finalise:
// every open database is synchronised, with whatever the exit functions
// added, and from here on other threads stop.
void after_exit_functions(void* /*marker*/) {
    if (!exit_functions_running) return;  // released for another reason
    try {
        look_numpy_up_while_imports_work();
    } catch (...) {
        // NumPy's interface stays unknown; later conversions report it.
    }
    park_returning_threads(sync_all_databases);
}

}  // namespace

void install_exit_hooks() {
    forget_the_exit_in_forked_children();
    // The marker's only reference is the argument list of the hook.
    static const char marker_address = 0;
    const py::capsule marker(&marker_address, after_exit_functions);
    py::module_::import("atexit").attr("register")(py::cpp_function(note_exit_functions), marker);
    if (Py_AtExit(close_after_teardown) != 0) std::atexit(close_after_teardown);  // its table is full
}

void close_databases_when_worker_ends() {
    // The process whose exit is taken care of; a forked child is another.
    static pid_t handled = 0;
    const pid_t here = ::getpid();
    if (handled == here) return;
    // A worker has imported multiprocessing before it runs any code of its caller.
    const py::object process = imported("multiprocessing.process");
    const py::object util = imported("multiprocessing.util");
    if (process.is_none() || util.is_none()) return;
    handled = here;
    if (process.attr("parent_process")().is_none() || spawned_worker()) return;
    // The lowest priority: after every finalizer of the caller's, which may
    // still use a database, and after the worker's own children have ended.
    util.attr("Finalize")(py::none(), py::cpp_function([] { without_gil(close_all_databases); }),
                          py::arg("exitpriority") = -1'000'000);
}

}  // namespace kez::python
