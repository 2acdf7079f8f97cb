// quelvo_core.db.factories
#pragma once

#include "support/py.h"

namespace qv {
void init_db_factories(py::module_& m);
}  // namespace qv
