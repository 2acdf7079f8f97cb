#include "quelvo_core/pipelines/identify_pipeline.h"

#include "quelvo_core/pipeline.h"
#include "support/modules.h"

namespace qv {

void init_pipelines_identify_pipeline(py::module_& m) {
    declare_class(m, "IdentifyBiasSources", pipeline_class(), nullptr, "identify");
    declare_class(m, "IdentifyFeatureLeakPipeline", pipeline_class(), nullptr, "identify-feature-leak");
}

}  // namespace qv
