#include "bindings.hpp"

namespace kez::python {

void define_fusion(py::module_&) {}

}  // namespace kez::python
