#include "quelvo_core/pipelines/data_pipeline.h"

#include "support/modules.h"

namespace qv {

void init_pipelines_data_pipeline(py::module_& m) {
    (void)m;
}

}  // namespace qv
