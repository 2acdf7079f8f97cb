#include "quelvo_core/pipelines/evaluate_debias_pipeline.h"

#include "quelvo_core/pipeline.h"
#include "support/modules.h"

namespace qv {

void init_pipelines_evaluate_debias_pipeline(py::module_& m) {
    declare_class(m, "EvaluateDebiasPipeline", pipeline_class(),
                  "Pipeline evaluates the results of the debias process from the DebiasPipeline.", "evaluate-debias");
}

}  // namespace qv
