#include "quelvo_core/decisiontree.h"

#include "support/modules.h"

namespace qv {

void init_decisiontree(py::module_& m) {
    (void)m;
}

}  // namespace qv
