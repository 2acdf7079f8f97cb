#include "quelvo_core/db/events.h"

#include "support/modules.h"

namespace qv {

void init_db_events(py::module_& m) {
    (void)m;
}

}  // namespace qv
