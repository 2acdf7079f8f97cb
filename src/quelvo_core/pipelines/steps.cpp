#include "quelvo_core/pipelines/steps.h"

#include "support/modules.h"

namespace qv {

void init_pipelines_steps(py::module_& m) {
    (void)m;
}

}  // namespace qv
