// quelvo_core.saas.serialize
#pragma once

#include "support/py.h"

namespace qv {
void init_saas_serialize(py::module_& m);
}  // namespace qv
