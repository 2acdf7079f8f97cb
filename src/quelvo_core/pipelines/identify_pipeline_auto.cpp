#include "quelvo_core/pipelines/identify_pipeline_auto.h"

#include "quelvo_core/pipeline.h"
#include "support/modules.h"

namespace qv {

void init_pipelines_identify_pipeline_auto(py::module_& m) {
    declare_class(m, "IdentifyBiasSourcesAuto", pipeline_class(),
                  "Pipeline automatically segments the training dataset and evaluates each segment for bias\n    ",
                  "identify");
    declare_class(m, "IdentifyFeatureLeakPipelineAuto", pipeline_class(),
                  "Pipeline evaluates the training dataset for feature leakage:\n"
                  "        - target leaking into a feature used by the model\n"
                  "        - demographics leaked into a feature used by the model\n"
                  "        - The data is segmented automatically using tree search\n    ",
                  "identify-feature-leak-auto");
}

}  // namespace qv
