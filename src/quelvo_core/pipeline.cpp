#include "quelvo_core/pipeline.h"

#include "support/modules.h"

namespace qv {

void init_pipeline(py::module_& m) {
    (void)m;
}

}  // namespace qv
