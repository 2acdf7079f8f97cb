#include "quelvo_core/pipelines/repair_pipeline.h"

#include "support/modules.h"

namespace qv {

void init_pipelines_repair_pipeline(py::module_& m) {
    (void)m;
}

}  // namespace qv
