#include "quelvo_core/model.h"

#include "support/modules.h"

namespace qv {

void init_model(py::module_& m) {
    (void)m;
}

}  // namespace qv
