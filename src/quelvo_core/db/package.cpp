#include "quelvo_core/db/package.h"

#include "support/modules.h"

namespace qv {

void init_db(py::module_& m) {
    (void)m;
}

}  // namespace qv
