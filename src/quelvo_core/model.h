// quelvo_core.model
#pragma once

#include "support/py.h"

namespace qv {
void init_model(py::module_& m);
}  // namespace qv
