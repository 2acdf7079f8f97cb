#include "quelvo_core/db/factories.h"

#include "support/modules.h"

namespace qv {

void init_db_factories(py::module_& m) {
    (void)m;
}

}  // namespace qv
