// quelvo_core.db.migrate
#pragma once

#include "support/py.h"

namespace qv {
void init_db_migrate(py::module_& m);
}  // namespace qv
