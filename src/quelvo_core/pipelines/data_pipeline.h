// quelvo_core.pipelines.data_pipeline
#pragma once

#include "support/py.h"

namespace qv {
void init_pipelines_data_pipeline(py::module_& m);
}  // namespace qv
