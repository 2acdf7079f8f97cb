#include "quelvo_core/pipelines/infer_protected_pipeline.h"

#include "support/modules.h"

namespace qv {

void init_pipelines_infer_protected_pipeline(py::module_& m) {
    (void)m;
}

}  // namespace qv
