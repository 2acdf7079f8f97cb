// quelvo_core.biasparams
#pragma once

#include "support/py.h"

namespace qv {
void init_biasparams(py::module_& m);
}  // namespace qv
