// quelvo_core.store
#pragma once

#include "support/py.h"

namespace qv {
void init_store(py::module_& m);
}  // namespace qv
