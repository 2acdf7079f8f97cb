// quelvo_core.db.handlers
#pragma once

#include "support/py.h"

namespace qv {
void init_db_handlers(py::module_& m);
}  // namespace qv
