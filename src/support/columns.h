// The array boundary: NumPy arrays and pandas columns as the core's native column type.
//
// One rule decides what is read in place: a NumPy array (exactly numpy.ndarray) whose dtype is
// bool, a signed integer of 8 to 64 bits, an unsigned integer of 8 to 32 bits or a float of 32
// or 64 bits, in the machine's byte order, with strides that are whole numbers of elements.
// Anything else is not read natively (std::nullopt), and the caller does what it does through
// the array library (NumPy's or pandas' own operation, with its results and its errors).
#pragma once

#include "core/column.h"
#include "support/py.h"

#include <cstdint>
#include <optional>

namespace qv {

// The element type of a dtype under the rule.
std::optional<core::DType> native_dtype(py::handle dtype);
// The element type of an array under the rule (dtype and strides).
std::optional<core::DType> native_elements(const py::array& a);
// A one-dimensional array as a native column, read in place (the array must outlive it).
std::optional<core::Column> native_column(py::handle obj);

// The values of a pandas column, a NumPy array or a sequence as contiguous doubles, NaN where
// missing: in place for a native float64 array, else converted (pandas' to_numpy with NaN for
// missing values, NumPy's asarray). With `numeric_only`, values whose dtype is not a NumPy
// bool, integer or float dtype give std::nullopt; otherwise a conversion error propagates.
struct Float64Values {
    py::object holder;  // keeps the buffer alive
    const double* data = nullptr;
    std::int64_t size = 0;
};
std::optional<Float64Values> float64_values(py::handle values, bool numeric_only);

}  // namespace qv
