#include "quelvo_core/pipelines/infer_protected_pipeline.h"

#include "quelvo_core/pipeline.h"
#include "support/modules.h"

namespace qv {

void init_pipelines_infer_protected_pipeline(py::module_& m) {
    // Derives from the data pipeline; falls back to the base class while that module declares nothing.
    py::module_ data = require_module("quelvo_core.pipelines.data_pipeline");
    py::object base = py::hasattr(data, "DataPipeline") ? py::object(data.attr("DataPipeline")) : pipeline_class();
    declare_class(m, "ProtectedInferenceStep", step_class(), nullptr);
    declare_class(m, "InferProtectedDataPipeline", base, "The Data Pipeline", "infer-protected");
}

}  // namespace qv
