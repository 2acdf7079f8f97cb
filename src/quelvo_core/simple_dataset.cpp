#include "quelvo_core/simple_dataset.h"

#include "support/modules.h"

namespace qv {

void init_simple_dataset(py::module_& m) {
    (void)m;
}

}  // namespace qv
