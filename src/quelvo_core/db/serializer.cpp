#include "quelvo_core/db/serializer.h"

#include "support/modules.h"

namespace qv {

void init_db_serializer(py::module_& m) {
    (void)m;
}

}  // namespace qv
