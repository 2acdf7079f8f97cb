// quelvo_core.project
#pragma once

#include "support/py.h"

namespace qv {
void init_project(py::module_& m);
}  // namespace qv
