#include "bindings.hpp"

namespace kez::python {

void define_bm25(py::module_&) {}

}  // namespace kez::python
