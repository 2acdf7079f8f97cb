// quelvo_core.dataset_loader
#pragma once

#include "support/py.h"

namespace qv {
void init_dataset_loader(py::module_& m);
}  // namespace qv
