// quelvo_core.pipelines.identify_pipeline
#pragma once

#include "support/py.h"

namespace qv {
// Adds IdentifyBiasSources and IdentifyFeatureLeakPipeline to module `m`.
void init_pipelines_identify_pipeline(py::module_& m);
}  // namespace qv
