#include "gil.hpp"

#include <unistd.h>

namespace kez::python {

void take_back_gil(PyThreadState* saved) {
    // Finalisation, once begun, never ends while the process lives on, so the
    // wait has no end either; the thread holds no lock of ours meanwhile.
    if (_Py_IsFinalizing()) {
        for (;;) ::pause();
    }
    PyEval_RestoreThread(saved);
}

}  // namespace kez::python
