#include "quelvo_core/saas/serialize.h"

#include "support/modules.h"

namespace qv {

void init_saas_serialize(py::module_& m) {
    (void)m;
}

}  // namespace qv
