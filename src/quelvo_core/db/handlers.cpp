#include "quelvo_core/db/handlers.h"

#include "support/modules.h"

namespace qv {

void init_db_handlers(py::module_& m) {
    (void)m;
}

}  // namespace qv
