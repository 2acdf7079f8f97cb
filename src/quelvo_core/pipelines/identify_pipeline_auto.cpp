#include "quelvo_core/pipelines/identify_pipeline_auto.h"

#include "support/modules.h"

namespace qv {

void init_pipelines_identify_pipeline_auto(py::module_& m) {
    (void)m;
}

}  // namespace qv
