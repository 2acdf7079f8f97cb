#include "quelvo_core/saas/package.h"

#include "support/modules.h"

namespace qv {

void init_saas(py::module_& m) {
    (void)m;
}

}  // namespace qv
