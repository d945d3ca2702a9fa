#include "bindings.hpp"

namespace kez::python {

void define_module_functions(py::module_& m) {
    m.def(
        "has_llm_support", [] { return false; }, "Check if LLM support (llama.cpp) is compiled in");
}

}  // namespace kez::python
