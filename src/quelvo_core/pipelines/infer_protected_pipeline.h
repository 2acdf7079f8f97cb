// quelvo_core.pipelines.infer_protected_pipeline
#pragma once

#include "support/py.h"

namespace qv {
// Adds ProtectedInferenceStep and InferProtectedDataPipeline to module m and keeps references to
// both classes.
void init_pipelines_infer_protected_pipeline(py::module_& m);
}  // namespace qv
