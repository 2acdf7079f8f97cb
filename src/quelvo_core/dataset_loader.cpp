#include "quelvo_core/dataset_loader.h"

#include "support/modules.h"

namespace qv {

void init_dataset_loader(py::module_& m) {
    (void)m;
}

}  // namespace qv
