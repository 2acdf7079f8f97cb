// quelvo_core.pipelines.eda_pipeline
#pragma once

#include "support/py.h"

namespace qv {
void init_pipelines_eda_pipeline(py::module_& m);
}  // namespace qv
