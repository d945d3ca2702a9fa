#pragma once

// What happens to open databases when the interpreter, or a multiprocessing
// worker, ends.

namespace kez::python {

// Registered once, at import. When the interpreter's exit functions have all
// run (atexit hooks in any order, weakref.finalize callbacks), just before
// finalisation begins: every open database is synchronised and stays open,
// so that code still running during teardown (a __del__ of a global, a
// weakref callback) looks up, adds, syncs and opens as before; from then on
// other threads that return from a call wait (see take_back_gil). Until
// then every thread works as before, so an exit function may wait for a
// thread that uses a database. Once teardown is over (a hook of the
// interpreter's that runs after finalisation and needs no interpreter lock):
// every database still open, one that nobody destroyed, is synchronised and
// closed.
void install_exit_hooks();

// Called after each successful opening, holding the interpreter lock. A
// worker process of multiprocessing started by fork or by the fork server
// leaves through os._exit, which skips the interpreter's exit: in such a
// worker the databases it opened are closed by its exit finalizers, which
// run when its target returns or its pool is closed and joined.
void close_databases_when_worker_ends();

}  // namespace kez::python
