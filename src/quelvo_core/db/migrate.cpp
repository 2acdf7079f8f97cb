#include "quelvo_core/db/migrate.h"

#include "support/modules.h"

namespace qv {

void init_db_migrate(py::module_& m) {
    (void)m;
}

}  // namespace qv
