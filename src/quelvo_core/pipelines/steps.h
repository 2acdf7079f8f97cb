// quelvo_core.pipelines.steps
#pragma once

#include "support/py.h"

namespace qv {
void init_pipelines_steps(py::module_& m);
}  // namespace qv
