#include "quelvo_core/eda_decisiontree.h"

#include "support/modules.h"

namespace qv {

void init_eda_decisiontree(py::module_& m) {
    (void)m;
}

}  // namespace qv
