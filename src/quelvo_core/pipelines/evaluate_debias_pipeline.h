// quelvo_core.pipelines.evaluate_debias_pipeline
#pragma once

#include "support/py.h"

namespace qv {
void init_pipelines_evaluate_debias_pipeline(py::module_& m);
}  // namespace qv
