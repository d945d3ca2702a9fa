#include "bindings.hpp"

namespace kez::python {

void define_ingest(py::module_&) {}

}  // namespace kez::python
