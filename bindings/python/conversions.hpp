#pragma once

// Conversions between Python values and the library's own types that the
// binding library does not provide by itself.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <utility>

#include "kez/types/error.hpp"
#include "kez/types/vector.hpp"

namespace kez::python {

namespace py = pybind11;

// A vector argument as the binding library hands it over: one-dimensional or
// not, always C-contiguous native float32. Anything else (lists, float64,
// strided or reversed views, byte-swapped data) is copied into such an array
// by NumPy before the call, so the raw pointer is safe to read in order.
using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Views a converted array as a VectorView, valid while `array` is alive.
// Throws "Expected 1D array" for any other number of dimensions, and
// `too_long_error` for an array whose length does not fit the view's 32-bit
// size: narrowing it would make the callee read a prefix as a whole vector.
VectorView numpy_to_view(const FloatArray& array, const char* too_long_error);

// A new, writable one-dimensional float32 array holding a copy of `vector`.
py::array_t<float> vector_to_numpy(const Vector& vector);

// Error results reach Python as RuntimeError carrying the message unchanged.
template <class T>
T unwrap(Result<T>&& result) {
    if (!result) throw std::runtime_error(result.error().message);
    return std::move(result).value();
}

inline void unwrap(Result<void>&& result) {
    if (!result) throw std::runtime_error(result.error().message);
}

}  // namespace kez::python
