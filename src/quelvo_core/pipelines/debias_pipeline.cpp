#include "quelvo_core/pipelines/debias_pipeline.h"

#include "support/modules.h"

namespace qv {

void init_pipelines_debias_pipeline(py::module_& m) {
    (void)m;
}

}  // namespace qv
