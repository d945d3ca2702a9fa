/*
 * Converts between one-dimensional numpy float arrays and the library's vector types.
 */
#include "conversions.hpp"

#include <cstring>
#include <limits>

namespace kez::python {

// The view points into the array's own buffer, so it is valid only while the array lives. The
// caller supplies the message used when the length exceeds uint32.
VectorView numpy_to_view(const FloatArray& array, const char* too_long_error) {
    if (array.ndim() != 1) throw std::runtime_error("Expected 1D array");
    const auto length = static_cast<std::size_t>(array.size());
    if (length > std::numeric_limits<std::uint32_t>::max()) throw std::runtime_error(too_long_error);
    return VectorView{array.data(), static_cast<std::uint32_t>(length)};
}

py::array_t<float> vector_to_numpy(const Vector& vector) {
    py::array_t<float> array(static_cast<py::ssize_t>(vector.dim));
    // The copy is skipped for an empty vector.
    if (vector.dim != 0) std::memcpy(array.mutable_data(), vector.data.data(), vector.dim * sizeof(float));
    return array;
}

}  // namespace kez::python
