// quelvo_core.pipelines
#pragma once

#include "support/py.h"

namespace qv {
void init_pipelines(py::module_& m);
}  // namespace qv
