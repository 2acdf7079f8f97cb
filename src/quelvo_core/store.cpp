#include "quelvo_core/store.h"

#include "support/modules.h"

namespace qv {

void init_store(py::module_& m) {
    (void)m;
}

}  // namespace qv
