#include "quelvo_core/metrics.h"

#include "support/modules.h"

namespace qv {

void init_metrics(py::module_& m) {
    (void)m;
}

}  // namespace qv
