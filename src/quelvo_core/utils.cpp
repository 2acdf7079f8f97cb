#include "quelvo_core/utils.h"

#include "support/modules.h"

namespace qv {

void init_utils(py::module_& m) {
    (void)m;
}

}  // namespace qv
