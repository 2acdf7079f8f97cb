#include "quelvo_core/project.h"

#include "support/modules.h"

namespace qv {

void init_project(py::module_& m) {
    (void)m;
}

}  // namespace qv
