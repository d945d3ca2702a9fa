// Every registration of fork handlers in the fork-window executable takes a
// millisecond longer, so that a registration made lazily (by whichever
// thread first needs it) would be a wide window for another thread's fork.
// Registrations made while the library loads, before main, cost only that.

#include <pthread.h>

#include <chrono>
#include <thread>

extern "C" {

// What the C library's own pthread_atfork calls, naming the object whose
// handlers these are (so that unloading it removes them).
int __register_atfork(void (*prepare)(), void (*parent)(), void (*child)(), void* object);
extern void* __dso_handle __attribute__((weak, visibility("hidden")));

int pthread_atfork(void (*prepare)(), void (*parent)(), void (*child)()) noexcept {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return __register_atfork(prepare, parent, child, __dso_handle);
}

}  // extern "C"
