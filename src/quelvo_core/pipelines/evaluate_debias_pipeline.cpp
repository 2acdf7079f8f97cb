#include "quelvo_core/pipelines/evaluate_debias_pipeline.h"

#include "support/modules.h"

namespace qv {

void init_pipelines_evaluate_debias_pipeline(py::module_& m) {
    (void)m;
}

}  // namespace qv
