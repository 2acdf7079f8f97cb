#include "quelvo_core/pipelines/repair_pipeline.h"

#include "quelvo_core/pipeline.h"
#include "support/modules.h"

namespace qv {

void init_pipelines_repair_pipeline(py::module_& m) {
    declare_class(m, "RepairResamplePipeline", pipeline_class(), nullptr, "repair");
}

}  // namespace qv
