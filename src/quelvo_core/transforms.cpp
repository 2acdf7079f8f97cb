#include "quelvo_core/transforms.h"

#include "support/modules.h"

namespace qv {

void init_transforms(py::module_& m) {
    (void)m;
}

}  // namespace qv
