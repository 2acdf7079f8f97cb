// quelvo_core.pipeline
#pragma once

#include "support/py.h"

namespace qv {
void init_pipeline(py::module_& m);
}  // namespace qv
