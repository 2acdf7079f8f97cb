// NumPy arrays and scalars seen by the native kernels: one-dimensional numeric arrays as
// strided columns, and the scalars compared with them, with NumPy's comparison semantics.
// Anything else gives std::nullopt, and callers take NumPy's own route for it.
#pragma once

#include "core/metric_counts.h"
#include "support/py.h"

#include "core/distinct.h"

#include <initializer_list>
#include <optional>

namespace qv {

// An instance of numpy.ndarray itself (not of a subclass).
bool is_exact_ndarray(py::handle o);

// The kernel element type of a NumPy dtype kind and item size.
std::optional<core::DType> kernel_dtype(char kind, py::ssize_t itemsize);

// A one-dimensional numeric NumPy array in native byte order, viewed as a column.
std::optional<core::Column> numeric_column(py::handle o);

// The interpreter's None, bool, int and float, and NumPy's bool, integer and float scalars.
std::optional<core::Scalar> numeric_scalar(py::handle o);

// A scalar that compares with each of `columns` exactly as NumPy would.
std::optional<core::Scalar> scalar_for(py::handle o, std::initializer_list<const core::Column*> columns);

// The kernels' element kind of a NumPy array in native byte order (booleans read as
// unsigned bytes), or nothing when the kernels cannot read its elements.
std::optional<core::NumKind> num_kind(const py::array& a);

}  // namespace qv
