#include "quelvo_core/pipelines/eda_pipeline.h"

#include "quelvo_core/pipeline.h"
#include "support/modules.h"

namespace qv {

void init_pipelines_eda_pipeline(py::module_& m) {
    declare_class(m, "BiasEDAPipeline", pipeline_class(), "The Bias Exploratory Data Analysis (EDA) Pipeline", "EDA");
    declare_class(m, "GetEDASegmentsStep", step_class(), "Step for finding EDA clusters");
}

}  // namespace qv
