#include "quelvo_core/pipelines/package.h"

#include "support/modules.h"

namespace qv {

void init_pipelines(py::module_& m) {
    (void)m;
}

}  // namespace qv
