// quelvo_core.dataset
#pragma once

#include "support/py.h"

namespace qv {
void init_dataset(py::module_& m);
}  // namespace qv
