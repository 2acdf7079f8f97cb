#include "quelvo_core/dataset.h"

#include "support/modules.h"

namespace qv {

void init_dataset(py::module_& m) {
    (void)m;
}

}  // namespace qv
