// quelvo_core.eda_decisiontree
#pragma once

#include "support/py.h"

namespace qv {
void init_eda_decisiontree(py::module_& m);
}  // namespace qv
