#include "quelvo_core/pipelines/debias_pipeline.h"

#include "quelvo_core/pipeline.h"
#include "support/modules.h"

namespace qv {

void init_pipelines_debias_pipeline(py::module_& m) {
    declare_class(m, "DebiasPipeline", pipeline_class(), " The DebiasPipeline calculates metrics on the Repaired datasets",
                  "debias");
    declare_class(m, "EvaluateSourcesBiasStep", step_class(), " Apply an identify method on a repaired dataset");
}

}  // namespace qv
