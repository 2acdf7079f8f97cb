#include "quelvo_core/pipelines/identify_pipeline.h"

#include "support/modules.h"

namespace qv {

void init_pipelines_identify_pipeline(py::module_& m) {
    (void)m;
}

}  // namespace qv
