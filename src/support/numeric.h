// The array boundary: NumPy arrays, pandas columns and scalars as the native kernels see them.
//
// One rule decides what is read in place: a NumPy array (exactly numpy.ndarray) whose dtype is
// bool, a signed integer of 8 to 64 bits, an unsigned integer of 8 to 32 bits or a float of 32
// or 64 bits, in the machine's byte order, with strides that are whole numbers of elements
// (the distinct-value counter also reads 64-bit unsigned integers and half floats). Anything
// else gives std::nullopt, and the caller takes NumPy's or pandas' own route for it (with its
// results and its errors).
#pragma once

#include "core/metric_counts.h"
#include "support/py.h"

#include "core/distinct.h"

#include <cstdint>
#include <initializer_list>
#include <optional>

namespace qv {

// An instance of numpy.ndarray itself (not of a subclass).
bool is_exact_ndarray(py::handle o);

// The kernel element type of a NumPy dtype kind and item size.
std::optional<core::DType> kernel_dtype(char kind, py::ssize_t itemsize);

// Whether a dtype's elements are in the machine's byte order.
bool native_byte_order(const py::dtype& dt);
// The element type of a dtype, or of an array (dtype and strides), under the rule.
std::optional<core::DType> native_dtype(py::handle dtype);
std::optional<core::DType> native_elements(const py::array& a);

// A one-dimensional numeric NumPy array, viewed in place as a column.
std::optional<core::Column> numeric_column(py::handle o);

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

// The interpreter's None, bool, int and float, and NumPy's bool, integer and float scalars.
std::optional<core::Scalar> numeric_scalar(py::handle o);

// A scalar that compares with each of `columns` exactly as NumPy would.
std::optional<core::Scalar> scalar_for(py::handle o, std::initializer_list<const core::Column*> columns);

// The kernels' element kind of a NumPy array in native byte order (booleans read as
// unsigned bytes), or nothing when the kernels cannot read its elements.
std::optional<core::NumKind> num_kind(const py::array& a);

}  // namespace qv
