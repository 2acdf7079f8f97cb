// quelvo_core.db.serializer
#pragma once

#include "support/py.h"

namespace qv {
void init_db_serializer(py::module_& m);
}  // namespace qv
