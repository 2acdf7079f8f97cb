// quelvo_core.db.models
#pragma once

#include "support/py.h"

namespace qv {
void init_db_models(py::module_& m);
}  // namespace qv
