// NumPy arrays as the native kernels read them.
#pragma once

#include "core/distinct.h"
#include "support/py.h"

#include <optional>

namespace qv {

// The kernels' element kind of a NumPy array in native byte order (booleans read as
// unsigned bytes), or nothing when the kernels cannot read its elements.
std::optional<core::NumKind> num_kind(const py::array& a);

}  // namespace qv
