// quelvo_core.pipelines.repair_pipeline
#pragma once

#include "support/py.h"

namespace qv {
void init_pipelines_repair_pipeline(py::module_& m);
}  // namespace qv
