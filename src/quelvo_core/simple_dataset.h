// quelvo_core.simple_dataset
#pragma once

#include "support/py.h"

namespace qv {
void init_simple_dataset(py::module_& m);
}  // namespace qv
