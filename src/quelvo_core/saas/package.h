// quelvo_core.saas
#pragma once

#include "support/py.h"

namespace qv {
void init_saas(py::module_& m);
}  // namespace qv
