#include <filesystem>
#include <string>

#include "bindings.hpp"
#include "conversions.hpp"
#include "exit_hooks.hpp"
#include "gil.hpp"
#include "kez/vector_database.hpp"

namespace kez::python {

// The factories take the directory as a string (str, bytes or bytearray) whose
// bytes become the path unchanged; the database they return is moved into the
// new Python object, already initialised. They open it without the interpreter
// lock: opening may wait for another database of this process on the same
// directory to finish an operation and synchronise.
void define_module_functions(py::module_& m) {
    m.def(
        "create_selvane_db",
        [](const std::string& path) {
            auto database =
                unwrap(without_gil([&] { return create_selvane_db(std::filesystem::path(path)); }));
            close_databases_when_worker_ends();
            return database;
        },
        py::arg("path"), "Create a new database optimized for Selvane");
    m.def(
        "open_database",
        [](const std::string& path) {
            auto database = unwrap(without_gil([&] { return open_database(std::filesystem::path(path)); }));
            close_databases_when_worker_ends();
            return database;
        },
        py::arg("path"), "Open an existing database");
    m.def("has_llm_support", [] { return false; }, "Check if LLM support (llama.cpp) is compiled in");
}

}  // namespace kez::python
