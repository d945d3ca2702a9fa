#include <algorithm>
#include <exception>

#include "bindings.hpp"

namespace kez::python {
namespace {

// The common base type of every class from pybind11 allocates an instance
// only for a registered type and throws otherwise. Nothing prevents Python
// from calling that base directly (pickle protocols 0 and 1 do, through
// copyreg), and an exception leaving a type slot ends the process. The
// wrapper turns it into a TypeError.
newfunc unguarded_base_new = nullptr;

PyObject* guarded_base_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    try {
        return unguarded_base_new(type, args, kwargs);
    } catch (const std::exception& failure) {
        PyErr_SetString(PyExc_TypeError, failure.what());
    } catch (...) {
        PyErr_SetString(PyExc_TypeError, "instance allocation failed");
    }
    return nullptr;
}

// Python checks that a type's allocator matches its base's before calling
// the base's __new__ for it, so every type that inherited the allocator gets
// the wrapper too (types made later inherit it from the base).
void replace_inherited_new(PyTypeObject* type) {
    if (type->tp_new != unguarded_base_new) return;
    type->tp_new = guarded_base_new;
    PyType_Modified(type);
    for (const py::handle subclass : py::handle(reinterpret_cast<PyObject*>(type)).attr("__subclasses__")()) {
        replace_inherited_new(reinterpret_cast<PyTypeObject*>(subclass.ptr()));
    }
}

void guard_instance_base() {
    auto* base = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
    if (base == nullptr || base->tp_new == guarded_base_new) return;
    unguarded_base_new = base->tp_new;
    replace_inherited_new(base);
}

}  // namespace

// Protocols 0 and 1 reduce through copyreg, which cannot build instances of
// these types; protocols 2 and up reduce through copyreg.__newobj__ and the
// type's own state, which is what every type here is made for (enumeration
// members round-trip, other instances raise TypeError). Every type registered
// on the module, whoever added it, reduces with protocol 2 or higher, so all
// protocols behave alike.
void make_pickling_uniform(py::module_& m) {
    guard_instance_base();
    const py::object reduce_ex = py::module_::import("builtins").attr("object").attr("__reduce_ex__");
    for (const auto& [name, value] : py::reinterpret_borrow<py::dict>(m.attr("__dict__"))) {
        if (!PyType_Check(value.ptr())) continue;
        auto* type = reinterpret_cast<PyTypeObject*>(value.ptr());
        if (py::detail::get_type_info(type) == nullptr) continue;  // not one of pybind11's
        const auto owner = py::reinterpret_borrow<py::object>(value);
        py::setattr(
            owner, "__reduce_ex__",
            py::cpp_function(
                [reduce_ex](py::handle self, int protocol) { return reduce_ex(self, std::max(protocol, 2)); },
                py::name("__reduce_ex__"), py::is_method(owner), py::arg("protocol"), "Helper for pickle."));
    }
}

}  // namespace kez::python
