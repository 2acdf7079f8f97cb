#include "quelvo_core/db/models.h"

#include "support/modules.h"

namespace qv {

void init_db_models(py::module_& m) {
    (void)m;
}

}  // namespace qv
