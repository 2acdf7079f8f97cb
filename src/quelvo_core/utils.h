// quelvo_core.utils
#pragma once

#include "support/py.h"

namespace qv {
void init_utils(py::module_& m);
}  // namespace qv
