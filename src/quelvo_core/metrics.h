// quelvo_core.metrics
#pragma once

#include "support/py.h"

namespace qv {
void init_metrics(py::module_& m);
}  // namespace qv
