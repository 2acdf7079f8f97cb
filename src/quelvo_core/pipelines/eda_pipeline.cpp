#include "quelvo_core/pipelines/eda_pipeline.h"

#include "support/modules.h"

namespace qv {

void init_pipelines_eda_pipeline(py::module_& m) {
    (void)m;
}

}  // namespace qv
