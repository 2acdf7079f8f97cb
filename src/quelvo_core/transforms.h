// quelvo_core.transforms
#pragma once

#include "support/py.h"

namespace qv {
void init_transforms(py::module_& m);
}  // namespace qv
