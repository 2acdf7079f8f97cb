// quelvo_core.db
#pragma once

#include "support/py.h"

namespace qv {
void init_db(py::module_& m);
}  // namespace qv
