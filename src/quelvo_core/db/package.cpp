#include "quelvo_core/db/package.h"

#include "support/modules.h"

namespace qv {

// The package itself defines nothing: no names and no documentation text.
void init_db(py::module_& m) { (void)m; }

}  // namespace qv
