// quelvo_core.db.events
#pragma once

#include "support/py.h"

namespace qv {
void init_db_events(py::module_& m);
}  // namespace qv
