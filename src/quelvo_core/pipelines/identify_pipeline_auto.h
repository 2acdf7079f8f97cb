// quelvo_core.pipelines.identify_pipeline_auto
#pragma once

#include "support/py.h"

namespace qv {
// Adds IdentifyBiasSourcesAuto and IdentifyFeatureLeakPipelineAuto to module `m`.
void init_pipelines_identify_pipeline_auto(py::module_& m);
}  // namespace qv
