// quelvo_core.decisiontree
#pragma once

#include "support/py.h"

namespace qv {
void init_decisiontree(py::module_& m);
}  // namespace qv
